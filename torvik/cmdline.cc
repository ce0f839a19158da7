// The command line: the option table, applying each option to the record in
// command-line order (a configuration file where --config stands), then the
// program's argument vector and the default id maps.
#include "cmdline.h"

#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config.h"
#include "logs.h"
#include "mnt.h"
#include "util.h"

namespace cmdline {

namespace {

struct custom_option {
	struct option opt;
	const char* descr;
};

// Codes of the long-only options, above every short letter.
enum : int {
	kOptBindhost = 0x0100,
	kOptForwardSignals,
};

// The order of this table is the order of the help text.
const struct custom_option custom_opts[] = {
    {{"help", no_argument, nullptr, 'h'}, "Help plz.."},
    {{"mode", required_argument, nullptr, 'M'},
        "Execution mode (default: 'o' [MODE_STANDALONE_ONCE]):\n"
        "  l: [MODE_LISTEN_TCP]\n"
        "\tWait for connections on a TCP port (specified with --port)\n"
        "  o: [MODE_STANDALONE_ONCE]\n"
        "\tLaunch a single process on the console using clone/execve\n"
        "  e: [MODE_STANDALONE_EXECVE]\n"
        "\tLaunch a single process on the console using execve\n"
        "  r: [MODE_STANDALONE_RERUN]\n"
        "\tLaunch a single process on the console with clone/execve, keep doing it "
        "forever"},
    {{"config", required_argument, nullptr, 'C'},
        "Configuration file in the config.proto ProtoBuf format (see configs/ "
        "directory for examples)"},
    {{"port", required_argument, nullptr, 'p'},
        "TCP port to bind to (enables MODE_LISTEN_TCP) (default: 0)"},
    {{"bindhost", required_argument, nullptr, kOptBindhost},
        "IP address to bind the port to (only in [MODE_LISTEN_TCP]), (default: '::')"},
    {{"log", required_argument, nullptr, 'l'},
        "Log file (default: use log_fd)"},
    {{"log_fd", required_argument, nullptr, 'L'},
        "Log FD (default: 2)"},
    {{"time_limit", required_argument, nullptr, 't'},
        "Maximum time that a jail can exist, in seconds (default: 600)"},
    {{"daemon", no_argument, nullptr, 'd'},
        "Daemonize after start"},
    {{"verbose", no_argument, nullptr, 'v'},
        "Verbose output"},
    {{"quiet", no_argument, nullptr, 'q'},
        "Log warning and more important messages only"},
    {{"really_quiet", no_argument, nullptr, 'Q'},
        "Log fatal messages only"},
    {{"forward_signals", no_argument, nullptr, kOptForwardSignals},
        "Forward fatal signals to the child process instead of always using SIGKILL."},
};

const char kShortOpts[] = "x:H:D:C:c:p:i:u:g:l:L:t:M:NdvqQeh?E:R:B:T:m:s:P:I:U:G:";

const char* boolStr(bool b) {
	return b ? "true" : "false";
}

// After the options: the program to run and the default id maps.
bool setupArgv(tvk_t* tvk, int argc, char** argv, int optind_) {
	if (optind_ < argc) {
		tvk->argv.clear();
		for (int i = optind_; i < argc; i++) {
			tvk->argv.push_back(argv[i]);
		}
		tvk->cfg.mutable_exec_bin()->set_path(argv[optind_]);
	}
	if (!tvk->cfg.exec_bin().has_path() && !tvk->argv.empty()) {
		tvk->cfg.mutable_exec_bin()->set_path(tvk->argv[0]);
	}
	if (!tvk->cfg.exec_bin().has_path()) {
		cmdlineUsage(argv[0]);
		LOG_E("No command-line provided");
		return false;
	}
	return true;
}

}  // namespace

void cmdlineUsage(const char* pname) {
	LOG_HELP_BOLD("Usage: %s [options] -- path_to_command [args]", pname);
	LOG_HELP_BOLD("Options:");
	for (const auto& row : custom_opts) {
		const char* label = row.opt.has_arg == required_argument ? "VALUE" : "";
		if (row.opt.val <= 0x7f) {
			LOG_HELP_BOLD(" --%s%s%c %s", row.opt.name, "|-", row.opt.val, label);
		} else {
			LOG_HELP_BOLD(" --%s %s", row.opt.name, label);
		}
		LOG_HELP("%s", FormatDescription(row.descr).c_str());
	}
}

std::string FormatDescription(const char* text) {
	std::string ret;
	for (const auto& line : util::strSplit(text, '\n')) {
		ret.append(FormatLine("\t" + line, 80)).append("\n");
	}
	return ret;
}

std::string FormatLine(const std::string& line, size_t) {
	return line;
}

void addEnv(tvk_t* tvk, const std::string& env) {
	if (env.find('=') != std::string::npos) {
		tvk->cfg.add_envar(env);
		return;
	}
	const char* value = getenv(env.c_str());
	if (value == nullptr) {
		LOG_W("Requested to use the %s envar, but it's not set. It'll be ignored",
		    util::StrQuote(env).c_str());
		return;
	}
	tvk->cfg.add_envar(env + "=" + value);
}

torvik::RLimit parseRLimitType(int res, const char* optarg) {
	if (strcasecmp(optarg, "def") == 0 || strcasecmp(optarg, "soft") == 0) {
		return torvik::SOFT;
	}
	if (strcasecmp(optarg, "max") == 0 || strcasecmp(optarg, "hard") == 0) {
		return torvik::HARD;
	}
	if (strcasecmp(optarg, "inf") == 0) {
		return torvik::INF;
	}
	if (util::isANumber(optarg)) {
		return torvik::VALUE;
	}
	LOG_F("RLIMIT %s (%d) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' value "
	      "(%s provided)",
	    util::rLimName(res).c_str(), res, util::StrQuote(optarg).c_str());
	return torvik::VALUE;
}

uint64_t parseRLimit(int res, const char* optarg, unsigned long mul) {
	if (strcasecmp(optarg, "inf") == 0) {
		return RLIM64_INFINITY;
	}
	struct rlimit64 cur;
	if (util::getrlimit(res, &cur) == -1) {
		PLOG_F("getrlimit(%d)", res);
	}
	if (strcasecmp(optarg, "def") == 0 || strcasecmp(optarg, "soft") == 0) {
		return cur.rlim_cur;
	}
	if (strcasecmp(optarg, "max") == 0 || strcasecmp(optarg, "hard") == 0) {
		return cur.rlim_max;
	}
	if (!util::isANumber(optarg)) {
		LOG_F("RLIMIT %s (%d) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' "
		      "value (%s provided)",
		    util::rLimName(res).c_str(), res, util::StrQuote(optarg).c_str());
	}
	errno = 0;
	uint64_t val = strtoull(optarg, nullptr, 0);
	if (val == ULLONG_MAX && errno != 0) {
		PLOG_F("strtoull('%s', 0)", optarg);
	}
	return val * mul;
}

std::string parseMACVlanMode(const char* optarg) {
	for (const char* mode : {"private", "vepa", "bridge", "passthru"}) {
		if (strcasecmp(optarg, mode) == 0) {
			return optarg;
		}
	}
	LOG_F("macvlan mode can only be one of the values: "
	      "'private'/'vepa'/'bridge'/'passthru' ('%s' provided).",
	    optarg);
	return optarg;
}

tvk_t* parseArgs(int argc, char** argv) {
	std::unique_ptr<tvk_t> tvk(new tvk_t);
	tvk->orig_uid = getuid();
	tvk->orig_euid = geteuid();
	tvk->openfds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	tvk->proc_path = "/proc";

	std::vector<struct option> opts;
	for (const auto& row : custom_opts) {
		opts.push_back(row.opt);
	}
	opts.push_back({});

	optind = 1;
	int opt_index = 0;
	for (;;) {
		int c = getopt_long(argc, argv, kShortOpts, opts.data(), &opt_index);
		if (c == -1) {
			break;
		}
		switch (c) {
		case 'h':
			logs::logFile("", STDOUT_FILENO);
			cmdlineUsage(argv[0]);
			exit(0);
		case 'M':
			switch (optarg[0]) {
			case 'l':
				tvk->cfg.set_mode(torvik::LISTEN);
				break;
			case 'o':
				tvk->cfg.set_mode(torvik::ONCE);
				break;
			case 'r':
				tvk->cfg.set_mode(torvik::RERUN);
				break;
			case 'e':
				tvk->cfg.set_mode(torvik::EXECVE);
				break;
			default:
				LOG_E("Modes supported: -M l - MODE_LISTEN_TCP (default)");
				LOG_E("                 -M o - MODE_STANDALONE_ONCE");
				LOG_E("                 -M r - MODE_STANDALONE_RERUN");
				LOG_E("                 -M e - MODE_STANDALONE_EXECVE");
				cmdlineUsage(argv[0]);
				return nullptr;
			}
			break;
		case 'C':
			if (!config::parseFile(tvk.get(), optarg)) {
				LOG_F("Couldn't parse configuration from %s file",
				    util::StrQuote(optarg).c_str());
			}
			break;
		case 'p':
			if (!util::isANumber(optarg)) {
				LOG_E("Couldn't parse TCP port '%s'", optarg);
				return nullptr;
			}
			tvk->cfg.set_port((uint32_t)strtoumax(optarg, nullptr, 0));
			tvk->cfg.set_mode(torvik::LISTEN);
			break;
		case kOptBindhost:
			tvk->cfg.set_bindhost(optarg);
			break;
		case 'l':
			logs::logFile(optarg, STDERR_FILENO);
			break;
		case 'L':
			logs::logFile("", (int)strtol(optarg, nullptr, 0));
			break;
		case 't':
			tvk->cfg.set_time_limit((uint32_t)strtoul(optarg, nullptr, 0));
			break;
		case 'd':
			tvk->cfg.set_daemon(true);
			break;
		case 'v':
			logs::setLogLevel(logs::DEBUG);
			break;
		case 'q':
			logs::setLogLevel(logs::WARNING);
			break;
		case 'Q':
			logs::setLogLevel(logs::FATAL);
			break;
		case kOptForwardSignals:
			tvk->cfg.set_forward_signals(true);
			break;
		default:
			cmdlineUsage(argv[0]);
			return nullptr;
		}
	}

	if (tvk->cfg.daemon() && !logs::logSet()) {
		logs::logFile("/var/log/torvik.log", STDERR_FILENO);
	}
	if (!setupArgv(tvk.get(), argc, argv, optind)) {
		return nullptr;
	}
	if (tvk->uids.empty()) {
		tvk->uids.push_back({getuid(), getuid(), 1, false});
	}
	if (tvk->gids.empty()) {
		tvk->gids.push_back({getgid(), getgid(), 1, false});
	}
	return tvk.release();
}

void logParams(tvk_t* tvk) {
	switch (tvk->cfg.mode()) {
	case torvik::LISTEN:
		LOG_I("Mode: LISTEN_TCP");
		break;
	case torvik::ONCE:
		LOG_I("Mode: STANDALONE_ONCE");
		break;
	case torvik::RERUN:
		LOG_I("Mode: STANDALONE_RERUN");
		break;
	case torvik::EXECVE:
		LOG_I("Mode: STANDALONE_EXECVE");
		break;
	default:
		LOG_F("Mode: UNKNOWN");
	}

	const std::string& path = tvk->cfg.exec_bin().path();
	const char* process = !path.empty() ? path.c_str()
	                      : tvk->argv.empty() ? ""
	                                          : tvk->argv[0].c_str();
	LOG_I("Jail parameters: hostname:'%s', chroot:%s, process:'%s', bind:[%s]:%d, "
	      "max_conns:%u, max_conns_per_ip:%u, time_limit:%u, daemonize:%s, "
	      "clone_newnet:%s, clone_newuser:%s, clone_newns:%s, clone_newpid:%s, "
	      "clone_newipc:%s, clone_newuts:%s, cgroupv2:%s, keep_caps:%s, "
	      "disable_no_new_privs:%s, max_cpus:%u",
	    tvk->cfg.hostname().c_str(), util::StrQuote(tvk->chroot).c_str(), process,
	    tvk->cfg.bindhost().c_str(), (int)tvk->cfg.port(), tvk->cfg.max_conns(),
	    tvk->cfg.max_conns_per_ip(), tvk->cfg.time_limit(), boolStr(tvk->cfg.daemon()),
	    boolStr(tvk->cfg.clone_newnet()), boolStr(tvk->cfg.clone_newuser()),
	    boolStr(tvk->cfg.clone_newns()), boolStr(tvk->cfg.clone_newpid()),
	    boolStr(tvk->cfg.clone_newipc()), boolStr(tvk->cfg.clone_newuts()),
	    boolStr(tvk->cfg.use_cgroupv2()), boolStr(tvk->cfg.keep_caps()),
	    boolStr(tvk->cfg.disable_no_new_privs()), tvk->cfg.max_cpus());
	for (const auto& mpt : tvk->cfg.mount()) {
		LOG_I("%s: %s", mpt.is_symlink() ? "Symlink" : "Mount",
		    mnt::describeMountPt(mpt).c_str());
	}
}

}  // namespace cmdline
