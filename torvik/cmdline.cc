// The command line: the option table, applying each option to the record in
// command-line order (a configuration file where --config stands), then the
// mount points of the root and of procfs, the program's argument vector and
// the default id maps.
//
// Every option is one row of custom_opts: its long name, short letter,
// argument kind, help text and the function that applies it. Most options
// write the configuration field of their own name, the field's type saying
// how (a flag is set, a text stored or appended, a number converted); the
// others have a function of their own. The same table gives getopt_long its
// options and the help printer its lines.
#include "cmdline.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "caps.h"
#include "config.h"
#include "logs.h"
#include "mnt.h"
#include "mnt_newapi.h"
#include "user.h"
#include "util.h"

// The option functions report under the parser's own name.
#define PARSE_LOG(ll, ...)                                                           \
	do {                                                                         \
		if (logs::getLogLevel() <= (ll)) {                                   \
			logs::logMsg((ll), "parseArgs", __LINE__, false, __VA_ARGS__); \
		}                                                                    \
	} while (0)

// A macro, so that the line names the function that refused the value.
#define RLIMIT_VALUE_FATAL(res, text)                                                   \
	LOG_F("RLIMIT %s (%d) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' value " \
	      "(%s provided)",                                                          \
	    util::rLimName(res).c_str(), res, util::StrQuote(text).c_str())

namespace cmdline {

namespace {

// Declared ahead of its definition because the two types refer to each other: Apply takes a row by
// reference, and a row holds an Apply pointer.
struct custom_option;

// What one option does with its argument (null for an option without one);
// false fails the parse.
using Apply = bool (*)(const custom_option& row, tvk_t* tvk, const char* arg);

// One row of the option table. parseArgs copies opt for getopt_long, findOption leads from the
// returned code back to the row, and apply is then called with that same row. This is how one
// function such as setField or rlimit can serve many options: it learns from the row which field
// or resource is meant.
struct custom_option {
	// The val member holds the short letter or kLongOnly. The row itself keeps kLongOnly, and the
	// numeric code of a long-only option is put only into the copy that parseArgs makes, so
	// cmdlineUsage can still tell the two kinds apart.
	struct option opt;
	const char* descr;
	Apply apply;
	// The configuration field written, when it is not the long name.
	const char* field;
	// The resource of an rlimit row.
	int res;
};

// The short letter of a long-only row; getopt_long gets a code above every
// letter instead, made from the row's place in the table.
constexpr int kLongOnly = 0;
// A letter fits in one byte, so codes from 256 upwards cannot collide with one. findOption
// subtracts this base again to get the row's index.
constexpr int kLongCode = 0x100;

// Builds a row with the flag pointer of struct option left null. That makes getopt_long return val
// itself; with a flag pointer set it would return 0 and findOption could not tell the options
// apart. The two trailing parameters are needed just by rows whose field has another name and by
// the rlimit rows.
constexpr custom_option Opt(const char* name, int letter, int has_arg, Apply apply,
    const char* descr, const char* field = nullptr, int res = 0) {
	return {{name, has_arg, nullptr, letter}, descr, apply, field, res};
}

// The launcher's own argv[0], for the help text printed by an option.
const char* progName = "torvik";

// Lets callers treat a field left out and a field left empty alike: for "/usr", index 1 gives the
// empty string instead of reading past the end. The result is a reference into the caller's vector
// or to the static empty string, so the vector must outlive its use.
const std::string& fieldAt(const std::vector<std::string>& fields, size_t i) {
	static const std::string empty;
	return i < fields.size() ? fields[i] : empty;
}

// Finds the configuration field by name at run time. The compiler therefore does not notice a row
// whose name matches no field of the message, for instance after a field was renamed; it shows up
// when the option is used. Rows such as disable_rlimits give the field name explicitly because it
// differs from the option's.
const google::protobuf::FieldDescriptor* cfgField(const custom_option& row) {
	const char* name = row.field != nullptr ? row.field : row.opt.name;
	const auto* fd = torvik::TorvikConfig::descriptor()->FindFieldByName(name);
	if (fd == nullptr) {
		LOG_F("No configuration field %s for option --%s", name, row.opt.name);
	}
	return fd;
}

// The same-name rule: a flag becomes true; a text is stored, or appended to a
// repeated field; a number is converted with automatic base, without checks,
// into the field's width.
bool setField(const custom_option& row, tvk_t* tvk, const char* arg) {
	using google::protobuf::FieldDescriptor;
	// The row must agree with the type of its field. A flag field ignores arg, but each other case
	// reads it, so a row for a text or number must be declared with kArg; with kNoArg the argument
	// would be null.
	const FieldDescriptor* fd = cfgField(row);
	const auto* refl = tvk->cfg.GetReflection();
	switch (fd->cpp_type()) {
	case FieldDescriptor::CPPTYPE_BOOL:
		refl->SetBool(&tvk->cfg, fd, true);
		return true;
	case FieldDescriptor::CPPTYPE_STRING:
		// Repeated use of the option adds entries in command-line order for a repeated field such
		// as iface_own, while for a single field the last use wins. Text is the one kind for which
		// a repeated field is handled here.
		if (fd->is_repeated()) {
			refl->AddString(&tvk->cfg, fd, arg);
		} else {
			refl->SetString(&tvk->cfg, fd, arg);
		}
		return true;
	case FieldDescriptor::CPPTYPE_UINT32:
		// Base 0 takes the base from the prefix: "16" and "0x10" both store 16, and "010" stores
		// 8. Text without leading digits gives 0.
		refl->SetUInt32(&tvk->cfg, fd, (uint32_t)strtoull(arg, nullptr, 0));
		return true;
	case FieldDescriptor::CPPTYPE_UINT64:
		refl->SetUInt64(&tvk->cfg, fd, strtoull(arg, nullptr, 0));
		return true;
	case FieldDescriptor::CPPTYPE_INT32:
		// The signed cases use strtoll, so a negative argument such as the -20 of --nice_level
		// keeps its sign.
		refl->SetInt32(&tvk->cfg, fd, (int32_t)strtoll(arg, nullptr, 0));
		return true;
	case FieldDescriptor::CPPTYPE_INT64:
		refl->SetInt64(&tvk->cfg, fd, strtoll(arg, nullptr, 0));
		return true;
	default:
		LOG_F("Option --%s: field %s has no option form", row.opt.name, fd->name().c_str());
		return false;
	}
}

// For the disable_clone_* options.
bool clearField(const custom_option& row, tvk_t* tvk, const char*) {
	// The row must name its field, since the option is called disable_clone_x and the field
	// clone_x: --disable_clone_newnet sets clone_newnet to false. The field has to be a bool,
	// because protobuf reflection refuses SetBool on another type.
	tvk->cfg.GetReflection()->SetBool(&tvk->cfg, cfgField(row), false);
	return true;
}

// Ends the process with status 0, so options to the right of it are not looked at, while those to
// its left have already been applied. The log output is pointed at standard output before the
// usage text is printed; swapping the two calls would send the text to the earlier destination.
bool printHelp(const custom_option&, tvk_t*, const char*) {
	logs::logFile("", STDOUT_FILENO);
	cmdlineUsage(progName);
	exit(0);
}

bool runMode(const custom_option&, tvk_t* tvk, const char* arg) {
	// Only the first letter counts, so "once" selects the same mode as "o". The mode is a single
	// field that --port writes as well, and whichever of the two options comes last decides.
	switch (arg[0]) {
	case 'l':
		tvk->cfg.set_mode(torvik::LISTEN);
		return true;
	case 'o':
		tvk->cfg.set_mode(torvik::ONCE);
		return true;
	case 'r':
		tvk->cfg.set_mode(torvik::RERUN);
		return true;
	case 'e':
		tvk->cfg.set_mode(torvik::EXECVE);
		return true;
	default:
		PARSE_LOG(logs::ERROR, "Modes supported: -M l - MODE_LISTEN_TCP (default)");
		PARSE_LOG(logs::ERROR, "                 -M o - MODE_STANDALONE_ONCE");
		PARSE_LOG(logs::ERROR, "                 -M r - MODE_STANDALONE_RERUN");
		PARSE_LOG(logs::ERROR, "                 -M e - MODE_STANDALONE_EXECVE");
		cmdlineUsage(progName);
		return false;
	}
}

bool configFile(const custom_option&, tvk_t* tvk, const char* arg) {
	if (!config::parseFile(tvk, arg)) {
		PARSE_LOG(logs::FATAL, "Couldn't parse configuration from %s file",
		    util::StrQuote(arg).c_str());
	}
	return true;
}

bool execFile(const custom_option&, tvk_t* tvk, const char* arg) {
	tvk->cfg.mutable_exec_bin()->set_path(arg);
	return true;
}

bool executeFd(const custom_option&, tvk_t* tvk, const char*) {
	tvk->cfg.mutable_exec_bin()->set_exec_fd(true);
	return true;
}

bool chrootDir(const custom_option&, tvk_t* tvk, const char* arg) {
	// Only remembered here. parseArgs builds the root mount after the last option, which is why
	// --rw may stand before or after --chroot.
	tvk->chroot = arg;
	return true;
}

bool rootRw(const custom_option&, tvk_t* tvk, const char*) {
	tvk->root_rw = true;
	return true;
}

// inside[:outside[:count]]
bool addIdMap(tvk_t* tvk, const char* arg, bool is_gid, bool use_newidmap) {
	// The pieces are passed on as text, since the ids may be names as well as numbers. For
	// "0:1000:1" the inside id is "0", the outside id "1000" and the count 1. For a plain "1000"
	// the outside id is empty and the count 0, and user::parseId has to deal with both. A count
	// written as 0 looks the same to it as a missing one.
	std::vector<std::string> fields = util::strSplit(arg, ':');
	const std::string& count = fieldAt(fields, 2);
	return user::parseId(tvk, fieldAt(fields, 0), fieldAt(fields, 1),
	    count.empty() ? 0 : strtoull(count.c_str(), nullptr, 0), is_gid, use_newidmap);
}

bool userId(const custom_option&, tvk_t* tvk, const char* arg) {
	return addIdMap(tvk, arg, /* is_gid= */ false, /* use_newidmap= */ false);
}

bool groupId(const custom_option&, tvk_t* tvk, const char* arg) {
	return addIdMap(tvk, arg, /* is_gid= */ true, /* use_newidmap= */ false);
}

// Differs from userId in the last flag alone, which marks the map as one to be written by the
// newuidmap program. Both kinds go through user::parseId and may be mixed on one command line.
bool uidMapping(const custom_option&, tvk_t* tvk, const char* arg) {
	return addIdMap(tvk, arg, /* is_gid= */ false, /* use_newidmap= */ true);
}

bool gidMapping(const custom_option&, tvk_t* tvk, const char* arg) {
	return addIdMap(tvk, arg, /* is_gid= */ true, /* use_newidmap= */ true);
}

bool tcpPort(const custom_option&, tvk_t* tvk, const char* arg) {
	if (!util::isANumber(arg)) {
		PARSE_LOG(logs::ERROR, "Couldn't parse TCP port '%s'", arg);
		return false;
	}
	// Giving a port also selects the listening mode, at the option's place in the order: "-p 8080
	// -Mo" ends in the single-run mode, "-Mo -p 8080" in the listening one.
	tvk->cfg.set_port((uint32_t)strtoumax(arg, nullptr, 0));
	tvk->cfg.set_mode(torvik::LISTEN);
	return true;
}

bool logPath(const custom_option&, tvk_t*, const char* arg) {
	logs::logFile(arg, STDERR_FILENO);
	return true;
}

bool logFd(const custom_option&, tvk_t*, const char* arg) {
	// The same logger call as in logPath, with a descriptor in place of a path. It takes effect at
	// once, so messages about options further left went to the earlier destination.
	logs::logFile("", (int)strtoll(arg, nullptr, 0));
	return true;
}

bool verbose(const custom_option&, tvk_t*, const char*) {
	// The level changes at once and for the options still to be parsed, since PARSE_LOG compares
	// with the level of the moment. The three level options overwrite one another, and the last
	// one given holds.
	logs::setLogLevel(logs::DEBUG);
	return true;
}

bool quiet(const custom_option&, tvk_t*, const char*) {
	logs::setLogLevel(logs::WARNING);
	return true;
}

bool reallyQuiet(const custom_option&, tvk_t*, const char*) {
	logs::setLogLevel(logs::FATAL);
	return true;
}

bool envVar(const custom_option&, tvk_t* tvk, const char* arg) {
	addEnv(tvk, arg);
	return true;
}

bool keepCap(const custom_option&, tvk_t* tvk, const char* arg) {
	// The name is checked while parsing but stored as text. An unknown name thus stops the
	// launcher here, with the message that caps::nameToVal logs, and not when the jail is being
	// built.
	if (caps::nameToVal(arg) == -1) {
		return false;
	}
	tvk->cfg.add_cap(arg);
	return true;
}

bool passFd(const custom_option&, tvk_t* tvk, const char* arg) {
	// Added behind descriptors 0, 1 and 2, which parseArgs puts into the list before the first
	// option is read. The list is not checked for duplicates, and the descriptor is not tested for
	// being open.
	tvk->openfds.push_back((int)strtoll(arg, nullptr, 0));
	return true;
}

// rlimit_<name> and rlimit_<name>_type; the unit is applied when the limit
// is set.
bool rlimit(const custom_option& row, tvk_t* tvk, const char* arg) {
	const auto* desc = torvik::TorvikConfig::descriptor();
	const auto* refl = tvk->cfg.GetReflection();
	// Needs two fields in the configuration message for a row, the second with "_type" at the end.
	// "--rlimit_as 512" sets rlimit_as_type to VALUE and rlimit_as to 512. The multiplier is 1
	// because the number is kept in the option's own unit, here MB; scaling it here too would
	// apply the unit twice. For a word such as "max" just the type is written, and the number
	// field keeps what it held.
	const std::string name = row.opt.name;
	torvik::RLimit kind = parseRLimitType(row.res, arg);
	refl->SetEnumValue(&tvk->cfg, desc->FindFieldByName(name + "_type"), kind);
	if (kind == torvik::VALUE) {
		refl->SetUInt64(&tvk->cfg, desc->FindFieldByName(name), parseRLimit(row.res, arg, 1));
	}
	return true;
}

// source[:dest]
torvik::MountPt* addMount(tvk_t* tvk, const std::vector<std::string>& fields) {
	// Appends to the configured mounts, so their order is the order of the options, with entries
	// from a configuration file placed where --config stood. Without a destination the source path
	// is used in the jail too: "/usr" gives /usr on both sides, "/a:/b" puts /a at /b. The caller
	// adds the kind and the access mode to the returned entry, which the configuration owns.
	torvik::MountPt* mpt = tvk->cfg.add_mount();
	mpt->set_src(fieldAt(fields, 0));
	const std::string& dst = fieldAt(fields, 1);
	mpt->set_dst(dst.empty() ? mpt->src() : dst);
	return mpt;
}

bool bindmountRo(const custom_option&, tvk_t* tvk, const char* arg) {
	// Two fields are read here; unlike --bindmount, this option has no place for mount options.
	torvik::MountPt* mpt = addMount(tvk, util::strSplit(arg, ':'));
	mpt->set_is_bind(true);
	mpt->set_rw(false);
	return true;
}

// source[:dest[:options]]
bool bindmount(const custom_option&, tvk_t* tvk, const char* arg) {
	std::vector<std::string> fields = util::strSplit(arg, ':');
	torvik::MountPt* mpt = addMount(tvk, fields);
	mpt->set_is_bind(true);
	mpt->set_rw(true);
	mpt->set_options(fieldAt(fields, 2));
	return true;
}

bool tmpfsmount(const custom_option&, tvk_t* tvk, const char* arg) {
	torvik::MountPt* mpt = tvk->cfg.add_mount();
	// The whole argument is the destination and is not split, so a colon in it belongs to the
	// path. No source is set.
	mpt->set_dst(arg);
	mpt->set_fstype("tmpfs");
	// 4 MiB (4 * 1024 * 1024 bytes). Another size needs the --mount form, as the help text of this
	// option shows.
	mpt->set_options("size=4194304");
	mpt->set_rw(true);
	mpt->set_is_dir(true);
	return true;
}

// src:dst:fs_type:options, the options keeping their own colons
bool mountPt(const custom_option&, tvk_t* tvk, const char* arg) {
	std::vector<std::string> fields = util::strSplit(arg, ':');
	torvik::MountPt* mpt = addMount(tvk, fields);
	mpt->set_fstype(fieldAt(fields, 2));
	// Splitting at each colon also cuts the options apart, so fields from index 3 on are joined
	// again. "overlay:/data:overlay:lowerdir=/a:/b" yields the fields "lowerdir=/a" and "/b",
	// which become "lowerdir=/a:/b". With three fields or fewer the options stay empty.
	std::string options;
	for (size_t i = 3; i < fields.size(); i++) {
		options.append(i > 3 ? ":" : "").append(fields[i]);
	}
	mpt->set_options(options);
	mpt->set_rw(true);
	return true;
}

bool symlinkPt(const custom_option&, tvk_t* tvk, const char* arg) {
	// The source field is what the link points to and the destination is where the link is made.
	// The entry lives in the same list as the mounts, so it keeps its place among them.
	torvik::MountPt* mpt = addMount(tvk, util::strSplit(arg, ':'));
	mpt->set_is_symlink(true);
	mpt->set_rw(true);
	return true;
}

bool disableProc(const custom_option&, tvk_t* tvk, const char*) {
	// Clearing the path is what keeps parseArgs from adding its procfs mount; mount_proc records
	// the same choice in the configuration. procPath sets both again, so of --disable_proc and
	// --proc_path the later one holds.
	tvk->cfg.set_mount_proc(false);
	tvk->proc_path.clear();
	return true;
}

bool procPath(const custom_option&, tvk_t* tvk, const char* arg) {
	tvk->cfg.set_mount_proc(true);
	tvk->proc_path = arg;
	return true;
}

bool procRw(const custom_option&, tvk_t* tvk, const char*) {
	tvk->proc_rw = true;
	return true;
}

bool experimentalMnt(const custom_option&, tvk_t* tvk, const char* arg) {
	if (strcasecmp(arg, "new") == 0) {
		tvk->use_new_mount_api = true;
	} else if (strcasecmp(arg, "old") == 0) {
		tvk->use_new_mount_api = false;
	} else if (strcasecmp(arg, "auto") == 0) {
		// The kernel is probed while the option is parsed, and what is kept is the plain yes or
		// no. Code that runs later cannot tell "auto" from an explicit choice.
		tvk->use_new_mount_api = mnt::newapi::isAvailable();
	} else {
		PARSE_LOG(logs::ERROR, "--experimental_mnt must be 'new', 'auto', or 'default'");
		return false;
	}
	return true;
}

bool macvlanMode(const custom_option&, tvk_t* tvk, const char* arg) {
	// This is a text field like the other macvlan ones, but it does not go through setField, so
	// that the value can be compared with the known modes first.
	tvk->cfg.set_macvlan_vs_mo(parseMACVlanMode(arg));
	return true;
}

bool userNet(const custom_option&, tvk_t* tvk, const char*) {
	// Asking for the mutable submessage is enough to make it present in the configuration; the
	// backend is then the one value set in it.
	tvk->cfg.mutable_user_net()->set_backend(torvik::TorvikConfig::UserNet::NSTUN);
	return true;
}

// Short names for the getopt constants. kArg makes getopt_long insist on an argument, so an option
// function of such a row can use arg without a null test.
constexpr int kArg = required_argument;
constexpr int kNoArg = no_argument;

// Joins its arguments by pasting adjacent string literals, so each must be a literal, not a
// variable. The unit is passed with its leading blank (" in MB") or as "" for limits that are
// plain counts.
#define RLIMIT_HELP(name, unit, def)                                                   \
	"RLIMIT_" name unit ", 'max' or 'hard' for the current hard limit, 'def' or "  \
	"'soft' for the current soft limit, 'inf' for RLIM64_INFINITY (default: " def \
	")"

// The order of this table is the order of the help text.
const custom_option custom_opts[] = {
    Opt("help", 'h', kNoArg, printHelp, "Help plz.."),
    Opt("mode", 'M', kArg, runMode,
        "Execution mode (default: 'o' [MODE_STANDALONE_ONCE]):\n"
        "  l: [MODE_LISTEN_TCP]\n"
        "\tWait for connections on a TCP port (specified with --port)\n"
        "  o: [MODE_STANDALONE_ONCE]\n"
        "\tLaunch a single process on the console using clone/execve\n"
        "  e: [MODE_STANDALONE_EXECVE]\n"
        "\tLaunch a single process on the console using execve\n"
        "  r: [MODE_STANDALONE_RERUN]\n"
        "\tLaunch a single process on the console with clone/execve, keep doing it "
        "forever"),
    Opt("config", 'C', kArg, configFile,
        "Configuration file: one TorvikConfig message (config.proto) in protobuf text "
        "format or JSON"),
    Opt("exec_file", 'x', kArg, execFile, "File to exec (default: argv[0])"),
    Opt("execute_fd", kLongOnly, kNoArg, executeFd,
        "Open the file to exec before the jail is built and execute it through that "
        "descriptor (default: false)"),
    Opt("chroot", 'c', kArg, chrootDir, "Directory that becomes / of the jail (default: none)"),
    Opt("no_pivotroot", kLongOnly, kNoArg, setField,
        "Switch to the new root with mount(MS_MOVE) and chroot() instead of pivot_root(), "
        "e.g. when / is a ramfs (default: false)"),
    Opt("rw", kLongOnly, kNoArg, rootRw, "Mount the chroot directory (/) R/W (default: R/O)"),
    Opt("user", 'u', kArg, userId,
        "Username/uid of processes inside the jail (default: your current uid). You can "
        "also use inside_ns_uid:outside_ns_uid:count convention here. Can be specified "
        "multiple times"),
    Opt("group", 'g', kArg, groupId,
        "Groupname/gid of processes inside the jail (default: your current gid). You can "
        "also use inside_ns_gid:outside_ns_gid:count convention here. Can be specified "
        "multiple times"),
    Opt("hostname", 'H', kArg, setField, "UTS name (hostname) of the jail (default: 'TORVIK')"),
    Opt("cwd", 'D', kArg, setField,
        "Directory in the jail where the process starts (default: '/')"),
    Opt("port", 'p', kArg, tcpPort, "TCP port to bind to (enables MODE_LISTEN_TCP) (default: 0)"),
    Opt("bindhost", kLongOnly, kArg, setField,
        "IP address to bind the port to (only in [MODE_LISTEN_TCP]) (default: '::')"),
    Opt("max_conns", kLongOnly, kArg, setField,
        "Maximum number of connections across all IPs (only in [MODE_LISTEN_TCP]) "
        "(default: 0, unlimited)"),
    Opt("max_conns_per_ip", 'i', kArg, setField,
        "Maximum number of connections from one IP (only in [MODE_LISTEN_TCP]) "
        "(default: 0, unlimited)"),
    Opt("log", 'l', kArg, logPath, "Log file (default: use log_fd)"),
    Opt("log_fd", 'L', kArg, logFd, "Log FD (default: 2)"),
    Opt("time_limit", 't', kArg, setField,
        "Maximum time that a jail can exist, in seconds (default: 600)"),
    Opt("max_cpus", kLongOnly, kArg, setField,
        "Maximum number of CPUs a single jailed process can use (default: 0, no limit)"),
    Opt("daemon", 'd', kNoArg, setField, "Daemonize after start"),
    Opt("verbose", 'v', kNoArg, verbose, "Verbose output"),
    Opt("quiet", 'q', kNoArg, quiet, "Log warning and more important messages only"),
    Opt("really_quiet", 'Q', kNoArg, reallyQuiet, "Log fatal messages only"),
    Opt("keep_env", 'e', kNoArg, setField,
        "Pass all environment variables to the child process (default: all envars are "
        "cleared)"),
    Opt("env", 'E', kArg, envVar,
        "Additional environment variable (can be used multiple times). If the envar "
        "doesn't contain '=' (e.g. just the 'DISPLAY' string), the current envar value "
        "will be used"),
    Opt("keep_caps", kLongOnly, kNoArg, setField,
        "Don't drop any capabilities of the process (default: false)"),
    Opt("cap", kLongOnly, kArg, keepCap,
        "Retain this capability, e.g. CAP_PTRACE (can be specified multiple times)"),
    Opt("silent", kLongOnly, kNoArg, setField,
        "Redirect the child process' fd:0/1/2 to /dev/null"),
    Opt("stderr_to_null", kLongOnly, kNoArg, setField,
        "Redirect the child process' fd:2 (STDERR_FILENO) to /dev/null"),
    Opt("skip_setsid", kLongOnly, kNoArg, setField,
        "Don't call setsid(), so the jailed process takes terminal signals (dangerous)"),
    Opt("pass_fd", kLongOnly, kArg, passFd,
        "Don't close this FD before executing the child process (can be specified "
        "multiple times), by default: 0/1/2 are kept open"),
    Opt("disable_no_new_privs", kLongOnly, kNoArg, setField,
        "Don't set prctl(PR_SET_NO_NEW_PRIVS, 1) (dangerous)"),
    Opt("rlimit_as", kLongOnly, kArg, rlimit, RLIMIT_HELP("AS", " in MB", "4096"), nullptr,
        RLIMIT_AS),
    Opt("rlimit_core", kLongOnly, kArg, rlimit, RLIMIT_HELP("CORE", " in MB", "0"), nullptr,
        RLIMIT_CORE),
    Opt("rlimit_cpu", kLongOnly, kArg, rlimit, RLIMIT_HELP("CPU", "", "600"), nullptr,
        RLIMIT_CPU),
    Opt("rlimit_fsize", kLongOnly, kArg, rlimit, RLIMIT_HELP("FSIZE", " in MB", "1"),
        nullptr, RLIMIT_FSIZE),
    Opt("rlimit_nofile", kLongOnly, kArg, rlimit, RLIMIT_HELP("NOFILE", "", "32"), nullptr,
        RLIMIT_NOFILE),
    Opt("rlimit_nproc", kLongOnly, kArg, rlimit, RLIMIT_HELP("NPROC", "", "'soft'"),
        nullptr, RLIMIT_NPROC),
    Opt("rlimit_stack", kLongOnly, kArg, rlimit, RLIMIT_HELP("STACK", " in MB", "'soft'"),
        nullptr, RLIMIT_STACK),
    Opt("rlimit_memlock", kLongOnly, kArg, rlimit,
        RLIMIT_HELP("MEMLOCK", " in KB", "'soft'"), nullptr, RLIMIT_MEMLOCK),
    Opt("rlimit_rtprio", kLongOnly, kArg, rlimit, RLIMIT_HELP("RTPRIO", "", "'soft'"),
        nullptr, RLIMIT_RTPRIO),
    Opt("rlimit_msgqueue", kLongOnly, kArg, rlimit,
        RLIMIT_HELP("MSGQUEUE", " in bytes", "'soft'"), nullptr, RLIMIT_MSGQUEUE),
    Opt("disable_rlimits", kLongOnly, kNoArg, setField,
        "Set no rlimits: the process keeps the limits of the launcher", "disable_rl"),
    Opt("persona_addr_compat_layout", kLongOnly, kNoArg, setField,
        "personality(ADDR_COMPAT_LAYOUT)"),
    Opt("persona_mmap_page_zero", kLongOnly, kNoArg, setField, "personality(MMAP_PAGE_ZERO)"),
    Opt("persona_read_implies_exec", kLongOnly, kNoArg, setField,
        "personality(READ_IMPLIES_EXEC)"),
    Opt("persona_addr_limit_3gb", kLongOnly, kNoArg, setField, "personality(ADDR_LIMIT_3GB)"),
    Opt("persona_addr_no_randomize", kLongOnly, kNoArg, setField,
        "personality(ADDR_NO_RANDOMIZE)"),
    Opt("disable_clone_newnet", 'N', kNoArg, clearField,
        "Don't use CLONE_NEWNET: the jail shares the host's networking", "clone_newnet"),
    Opt("disable_clone_newuser", kLongOnly, kNoArg, clearField,
        "Don't use CLONE_NEWUSER (requires euid==0)", "clone_newuser"),
    Opt("disable_clone_newns", kLongOnly, kNoArg, clearField, "Don't use CLONE_NEWNS",
        "clone_newns"),
    Opt("disable_clone_newpid", kLongOnly, kNoArg, clearField, "Don't use CLONE_NEWPID",
        "clone_newpid"),
    Opt("disable_clone_newipc", kLongOnly, kNoArg, clearField, "Don't use CLONE_NEWIPC",
        "clone_newipc"),
    Opt("disable_clone_newuts", kLongOnly, kNoArg, clearField, "Don't use CLONE_NEWUTS",
        "clone_newuts"),
    Opt("disable_clone_newcgroup", kLongOnly, kNoArg, clearField,
        "Don't use CLONE_NEWCGROUP (kernels before 4.6 need this)", "clone_newcgroup"),
    Opt("enable_clone_newtime", kLongOnly, kNoArg, setField,
        "Use CLONE_NEWTIME (kernels since 5.3 support it)", "clone_newtime"),
    Opt("uid_mapping", 'U', kArg, uidMapping,
        "Add a uid mapping of the form inside_uid:outside_uid:count, written by the "
        "set-uid newuidmap program. Can be specified multiple times"),
    Opt("gid_mapping", 'G', kArg, gidMapping,
        "Add a gid mapping of the form inside_gid:outside_gid:count, written by the "
        "set-uid newgidmap program. Can be specified multiple times"),
    Opt("bindmount_ro", 'R', kArg, bindmountRo,
        "List of mountpoints to be mounted --bind (ro) inside the container. Can be "
        "specified multiple times. Supports 'source' syntax, or 'source:dest'"),
    Opt("bindmount", 'B', kArg, bindmount,
        "List of mountpoints to be mounted --bind (rw) inside the container. Can be "
        "specified multiple times. Supports 'source' syntax, 'source:dest' or "
        "'source:dest:options'"),
    Opt("tmpfsmount", 'T', kArg, tmpfsmount,
        "List of mountpoints to be mounted as tmpfs (R/W) inside the container. Can be "
        "specified multiple times. Supports 'dest' syntax. Alternatively, use '-m "
        "none:dest:tmpfs:size=8388608'"),
    Opt("mount", 'm', kArg, mountPt, "Arbitrary mount, format src:dst:fs_type:options"),
    Opt("symlink", 's', kArg, symlinkPt, "Symlink, format src:dst"),
    Opt("disable_proc", kLongOnly, kNoArg, disableProc, "Don't mount procfs in the jail"),
    Opt("proc_path", kLongOnly, kArg, procPath,
        "Where procfs is mounted in the jail (default: '/proc')"),
    Opt("proc_rw", kLongOnly, kNoArg, procRw, "Mount procfs R/W (default: R/O)"),
    Opt("experimental_mnt", kLongOnly, kArg, experimentalMnt,
        "Mount API to use: 'new' (fsopen/fsmount), 'old' (mount syscall), or 'auto' "
        "(auto-detect based on kernel version). Default: 'old'"),
    Opt("seccomp_policy", 'P', kArg, setField,
        "Path to file containing seccomp-bpf policy (see moxel/)", "seccomp_policy_file"),
    Opt("seccomp_string", kLongOnly, kArg, setField,
        "String with moxel seccomp-bpf policy (see moxel/)"),
    Opt("seccomp_log", kLongOnly, kNoArg, setField,
        "Install the filter with SECCOMP_FILTER_FLAG_LOG: log every action but "
        "SECCOMP_RET_ALLOW (kernels since 4.14)"),
    Opt("seccomp_unotify", kLongOnly, kNoArg, setField,
        "Watch the jailed process' system calls through seccomp user notifications and "
        "report them at the end"),
    Opt("seccomp_unotify_report", kLongOnly, kArg, setField,
        "File for the system-call report of --seccomp_unotify (default: the log)"),
    Opt("nice_level", kLongOnly, kArg, setField,
        "Niceness of the jailed process, from -20 (highest priority) to 19 (lowest) "
        "(default: 19)"),
    Opt("cgroup_mem_max", kLongOnly, kArg, setField,
        "Maximum number of bytes of memory the group may use (default: '0' - disabled)"),
    Opt("cgroup_mem_memsw_max", kLongOnly, kArg, setField,
        "Maximum number of bytes of memory and swap together the group may use (default: "
        "'0' - disabled)"),
    Opt("cgroup_mem_swap_max", kLongOnly, kArg, setField,
        "Maximum number of bytes of swap the group may use (default: '-1' - disabled)"),
    Opt("cgroup_mem_mount", kLongOnly, kArg, setField,
        "Where the memory cgroup file system is mounted (default: '/sys/fs/cgroup/memory')"),
    Opt("cgroup_mem_parent", kLongOnly, kArg, setField,
        "Existing memory cgroup to use as the parent (default: 'TORVIK')"),
    Opt("cgroup_pids_max", kLongOnly, kArg, setField,
        "Maximum number of processes in the group (default: '0' - disabled)"),
    Opt("cgroup_pids_mount", kLongOnly, kArg, setField,
        "Where the pids cgroup file system is mounted (default: '/sys/fs/cgroup/pids')"),
    Opt("cgroup_pids_parent", kLongOnly, kArg, setField,
        "Existing pids cgroup to use as the parent (default: 'TORVIK')"),
    Opt("cgroup_net_cls_classid", kLongOnly, kArg, setField,
        "Class identifier given to the group's network packets (default: '0' - disabled)"),
    Opt("cgroup_net_cls_mount", kLongOnly, kArg, setField,
        "Where the net_cls cgroup file system is mounted (default: "
        "'/sys/fs/cgroup/net_cls')"),
    Opt("cgroup_net_cls_parent", kLongOnly, kArg, setField,
        "Existing net_cls cgroup to use as the parent (default: 'TORVIK')"),
    Opt("cgroup_cpu_ms_per_sec", kLongOnly, kArg, setField,
        "Milliseconds of CPU time per second the group may use (default: '0' - no limit)"),
    Opt("cgroup_cpu_mount", kLongOnly, kArg, setField,
        "Where the cpu cgroup file system is mounted (default: '/sys/fs/cgroup/cpu')"),
    Opt("cgroup_cpu_parent", kLongOnly, kArg, setField,
        "Existing cpu cgroup to use as the parent (default: 'TORVIK')"),
    Opt("cgroupv2_mount", kLongOnly, kArg, setField,
        "Where the cgroup v2 file system is mounted (default: '/sys/fs/cgroup')"),
    Opt("use_cgroupv2", kLongOnly, kNoArg, setField, "Use cgroup v2"),
    Opt("detect_cgroupv2", kLongOnly, kNoArg, setField,
        "Use cgroup v2 when it is available (instead of --use_cgroupv2)"),
    Opt("iface_no_lo", kLongOnly, kNoArg, setField, "Don't bring up the 'lo' interface"),
    Opt("iface_own", kLongOnly, kArg, setField,
        "Move this existing network interface into the jail's network namespace. Can be "
        "specified multiple times"),
    Opt("macvlan_iface", 'I', kArg, setField,
        "Interface to clone (MACVLAN) into the jail's network namespace as 'vs'"),
    Opt("macvlan_vs_ip", kLongOnly, kArg, setField,
        "IP of the 'vs' interface (default: '192.168.0.2')"),
    Opt("macvlan_vs_nm", kLongOnly, kArg, setField,
        "Netmask of the 'vs' interface (default: '255.255.255.0')"),
    Opt("macvlan_vs_gw", kLongOnly, kArg, setField,
        "Default gateway of the 'vs' interface (default: '192.168.0.1')"),
    Opt("macvlan_vs_ma", kLongOnly, kArg, setField,
        "MAC address of the 'vs' interface, e.g. 'ba:ad:ba:be:45:00' (default: chosen by "
        "the kernel)"),
    Opt("macvlan_vs_mo", kLongOnly, kArg, macvlanMode,
        "Mode of the 'vs' interface. Can be either 'private', 'vepa', 'bridge' or "
        "'passthru' (default: 'private')"),
    Opt("disable_tsc", kLongOnly, kNoArg, setField,
        "Disable rdtsc and rdtscp instructions. WARNING: To make it effective, you also "
        "need to forbid `prctl(PR_SET_TSC, PR_TSC_ENABLE, ...)` in seccomp rules! (x86 and "
        "x86_64 only). Dynamic binaries produced by GCC seem to rely on RDTSC, but static "
        "ones should work."),
    Opt("forward_signals", kLongOnly, kNoArg, setField,
        "Forward fatal signals to the child process instead of always using SIGKILL"),
    Opt("user_net", kLongOnly, kNoArg, userNet, "Enable user-mode networking (nstun backend)"),
    Opt("oom_score_adj", kLongOnly, kArg, setField,
        "OOM score adjustment for the sandbox (-1000 to 1000) (default: not set)"),
};
// Adding or removing an option means changing this number too, which catches a row lost or doubled
// in an edit. It does not check that names and letters are unique: findOption returns the first
// row with a given letter.
static_assert(std::size(custom_opts) == 103, "one row per option");

#undef RLIMIT_HELP

// Printed by cmdlineUsage after the options. Each command has "--" before the program, which keeps
// the program's own options, such as the -i of /bin/sh, from being read as options of the
// launcher.
const struct {
	const char* caption;
	const char* command;
} kExamples[] = {
    {"Wait on a port 31337 for connections, and run /bin/sh",
        "torvik -Ml --port 31337 --chroot / -- /bin/sh -i"},
    {"Re-run echo command as a sub-process", "torvik -Mr --chroot / -- /bin/echo \"ABC\""},
    {"Run echo command once only, as a sub-process",
        "torvik -Mo --chroot / -- /bin/echo \"ABC\""},
    {"Execute echo command directly, without a supervising process",
        "torvik -Me --chroot / --disable_proc -- /bin/echo \"ABC\""},
};

const char* boolStr(bool b) {
	return b ? "true" : "false";
}

// Columns taken by text: a tab always counts 8, every other byte 1.
size_t textWidth(const std::string& text) {
	size_t width = 0;
	for (char c : text) {
		width += c == '\t' ? 8 : 1;
	}
	return width;
}

const custom_option* findOption(int code) {
	// Undoes the numbering made in parseArgs: code 260 is row 260 - 256 = 4. The upper bound keeps
	// the index inside the table.
	if (code >= kLongCode && code < kLongCode + (int)std::size(custom_opts)) {
		return &custom_opts[code - kLongCode];
	}
	for (const auto& row : custom_opts) {
		// Long-only rows are left out, as their val is the shared placeholder 0 and not a letter.
		// No row has the letter '?', so getopt's error code falls through to the null result,
		// which parseArgs answers with the usage text.
		if (row.opt.val != kLongOnly && row.opt.val == code) {
			return &row;
		}
	}
	return nullptr;
}

// After the options: the program to run.
bool setupArgv(tvk_t* tvk, int argc, char** argv, int first_operand) {
	// first_operand is where getopt stopped, the first word that is not an option. The operands
	// replace an argument vector already in the record; they are not added to it. With no operands
	// left the earlier vector stays as it is.
	if (first_operand < argc) {
		tvk->argv.assign(argv + first_operand, argv + argc);
		tvk->cfg.mutable_exec_bin()->set_path(argv[first_operand]);
	}
	// Reached without a path when neither the command line nor the configuration named one. The
	// first word of the argument vector then serves as the program, and with an empty vector too
	// the parse fails below.
	if (!tvk->cfg.exec_bin().has_path() && !tvk->argv.empty()) {
		tvk->cfg.mutable_exec_bin()->set_path(tvk->argv[0]);
	}
	if (!tvk->cfg.exec_bin().has_path()) {
		cmdlineUsage(progName);
		LOG_E("No command-line provided");
		return false;
	}
	if (tvk->cfg.exec_bin().exec_fd()) {
		const std::string& path = tvk->cfg.exec_bin().path();
		// The path is resolved here, in the launcher's view of the file system, before the jail is
		// built. O_PATH gives a handle to the file without opening it for reading, so a program
		// that may be executed but not read can still be opened. O_CLOEXEC closes the descriptor
		// on a successful exec.
		tvk->exec_fd = TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_PATH | O_CLOEXEC));
		if (tvk->exec_fd == -1) {
			PLOG_W("Couldn't open %s file", util::StrQuote(path).c_str());
			return false;
		}
	}
	return true;
}

}  // namespace

void cmdlineUsage(const char* pname) {
	LOG_HELP_BOLD("Usage: %s [options] -- path_to_command [args]", pname);
	LOG_HELP_BOLD("Options:");
	for (const auto& row : custom_opts) {
		const char* label = row.opt.has_arg == required_argument ? "VALUE" : "";
		// A row with a letter is shown as " --mode|-M VALUE", a long-only one as " --cwd_like
		// VALUE" without the bar. The untouched val in the table decides which form is used.
		if (row.opt.val != kLongOnly) {
			LOG_HELP_BOLD(" --%s%s%c %s", row.opt.name, "|-", row.opt.val, label);
		} else {
			LOG_HELP_BOLD(" --%s %s", row.opt.name, label);
		}
		LOG_HELP("%s", FormatDescription(row.descr).c_str());
	}
	LOG_HELP_BOLD("\n Examples: ");
	for (const auto& example : kExamples) {
		LOG_HELP(" %s", example.caption);
		LOG_HELP_BOLD("  %s", example.command);
	}
}

std::string FormatDescription(const char* text) {
	std::string ret;
	// Line breaks in the help text are kept and each piece is wrapped on its own. The added tab
	// pushes the text under its option: a piece that already begins with a tab, as in the help of
	// --mode, gets two and is indented by 16 columns.
	for (const auto& line : util::strSplit(text, '\n')) {
		ret.append(FormatLine("\t" + line, 80)).append("\n");
	}
	return ret;
}

std::string FormatLine(const std::string& line, size_t max_width) {
	// The leading blanks and tabs are repeated at the start of each continued line. For a line of
	// nothing but blanks the search finds no other character, and the whole line is taken as the
	// indent.
	const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
	const size_t indent_width = textWidth(indent);
	std::string out;
	size_t col = 0;
	for (const auto& word : util::strSplit(line, ' ')) {
		const size_t word_width = textWidth(word);
		std::string_view sep = col == 0 ? "" : " ";
		size_t sep_width = sep.size();
		// With a limit of 80, at column 70 a word of 8 letters and its blank reach 79 and stay; a
		// word of 9 reaches 80 and moves down. Output lines therefore end at column 79 or earlier,
		// except where a single word with its indent is longer: words are not cut.
		if (col != 0 && col + word_width + sep_width >= max_width) {
			out.push_back('\n');
			sep = indent;
			sep_width = indent_width;
			// The break restarts the count, and the indent takes the place of the separating
			// blank. After a tab indent and a word of 9 letters the column is 8 + 9 = 17. Without
			// the reset each following word would go on a line of its own.
			col = 0;
		}
		out.append(sep).append(word);
		col += word_width + sep_width;
	}
	return out;
}

void addEnv(tvk_t* tvk, const std::string& env) {
	// Text with '=' is stored unchanged, so "FOO=" passes an empty value and "A=b=c" keeps its
	// second sign. A bare name is looked up in the launcher's environment now, while parsing, and
	// stored as a full pair; later changes to the environment have no effect on it.
	if (env.find('=') != std::string::npos) {
		tvk->cfg.add_envar(env);
		return;
	}
	const char* value = getenv(env.c_str());
	// Not an error: the variable is left out with a warning, and envVar still reports success. A
	// variable that is set but empty is not null and is passed on as "NAME=".
	if (value == nullptr) {
		LOG_W("Requested to use the %s envar, but it's not set. It'll be ignored",
		    util::StrQuote(env).c_str());
		return;
	}
	tvk->cfg.add_envar(env + "=" + value);
}

torvik::RLimit parseRLimitType(int res, const char* optarg) {
	// Sorts the text into a kind without reading any limit; words are matched without regard to
	// case. The word lists must agree with those in parseRLimit, which gives the same words their
	// values.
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
	RLIMIT_VALUE_FATAL(res, optarg);
	return torvik::VALUE;
}

uint64_t parseRLimit(int res, const char* optarg, unsigned long mul) {
	// Answered before the limits are read, since infinity does not depend on them. The other words
	// stand for the launcher's own limits at the moment of the call, and mul is applied to numbers
	// alone: a word's value is already in the unit the kernel uses.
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
		RLIMIT_VALUE_FATAL(res, optarg);
	}
	// strtoull returns ULLONG_MAX both for that very number and for one too large to hold, and
	// errno alone tells them apart. It must be cleared first, because a successful call leaves an
	// old error in place.
	errno = 0;
	uint64_t val = strtoull(optarg, nullptr, 0);
	if (val == ULLONG_MAX && errno != 0) {
		PLOG_F("strtoull('%s', 0)", optarg);
	}
	// A product past the top means no limit, never a small wrapped one.
	uint64_t limit;
	// With mul 1048576, the text "4096" gives 4294967296. The text "17592186044416" is 2^44, and
	// 2^44 * 2^20 = 2^64 no longer fits, so the result is RLIM64_INFINITY.
	if (__builtin_mul_overflow(val, (uint64_t)mul, &limit)) {
		return RLIM64_INFINITY;
	}
	return limit;
}

std::string parseMACVlanMode(const char* optarg) {
	for (const char* mode : {"private", "vepa", "bridge", "passthru"}) {
		if (strcasecmp(optarg, mode) == 0) {
			// The text is returned as typed, not in the spelling of the list: "Bridge" is accepted
			// and comes back as "Bridge".
			return optarg;
		}
	}
	LOG_F("macvlan mode can only be one of the values: "
	      "'private'/'vepa'/'bridge'/'passthru' ('%s' provided).",
	    optarg);
	return optarg;
}

tvk_t* parseArgs(int argc, char** argv) {
	// The record is owned here until the end, so each early return of null also destroys it. On
	// success release() hands it to the caller, who then has to delete it.
	std::unique_ptr<tvk_t> tvk(new tvk_t);
	tvk->orig_uid = getuid();
	tvk->orig_euid = geteuid();
	tvk->openfds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	tvk->proc_path = "/proc";
	// Set before the first option is applied, because printHelp and runMode print it. It points
	// into argv and is not a copy.
	progName = argv[0];

	std::vector<struct option> opts;
	std::string short_opts;
	for (size_t i = 0; i < std::size(custom_opts); i++) {
		struct option opt = custom_opts[i].opt;
		if (opt.val == kLongOnly) {
			// The code is made from the row's index: execute_fd is the fifth row, index 4, and
			// gets 256 + 4 = 260. Reordering the table is harmless, since these codes are worked
			// out anew on each parse and stored nowhere else.
			opt.val = kLongCode + (int)i;
		} else {
			short_opts.push_back((char)opt.val);
			// The colon tells getopt that the letter takes an argument, so -M becomes "M:" and -h
			// just "h".
			short_opts.append(opt.has_arg == required_argument ? ":" : "");
		}
		opts.push_back(opt);
	}
	// getopt_long finds the end of the array by an entry of zeros; without it the search for an
	// unknown name would run past the vector.
	opts.push_back({});
	short_opts.push_back('?');

	// 0, not 1: also forgets the place inside a group of short options left by an
	// earlier parse.
	optind = 0;
	for (;;) {
		// The letter string starts with neither '+' nor '-', so the GNU getopt_long moves operands
		// behind the options and goes on looking for options after them. Options of the jailed
		// program are left alone only behind "--".
		int c = getopt_long(argc, argv, short_opts.c_str(), opts.data(), nullptr);
		if (c == -1) {
			break;
		}
		// "?": -?, an unknown option or a missing argument.
		const custom_option* row = findOption(c);
		if (row == nullptr) {
			cmdlineUsage(argv[0]);
			return nullptr;
		}
		if (!row->apply(*row, tvk.get(), optarg)) {
			return nullptr;
		}
	}

	// Decided after the loop, so a log option counts whether it stands before or after --daemon.
	if (tvk->cfg.daemon() && !logs::logSet()) {
		logs::logFile("/var/log/torvik.log", STDERR_FILENO);
	}
	if (!tvk->chroot.empty()) {
		auto* mounts = tvk->cfg.mutable_mount();
		torvik::MountPt* root = mounts->Add();
		root->set_src(tvk->chroot);
		root->set_dst("/");
		root->set_is_bind(true);
		root->set_rw(tvk->root_rw);
		root->set_is_dir(true);
		// A repeated field can only grow at its end, so the root entry is moved to the front by
		// swapping neighbours: [A, B, root] becomes [A, root, B], then [root, A, B]. The others
		// keep their order. The root has to come first because the other mount points lie below
		// it, and mounting it later would cover them.
		for (int i = mounts->size() - 1; i > 0; i--) {
			mounts->SwapElements(i, i - 1);
		}
	}
	// Added after all configured mounts, with no source, as procfs has no device behind it. An
	// empty path, as left by --disable_proc, means no such mount.
	if (!tvk->proc_path.empty()) {
		torvik::MountPt* proc = tvk->cfg.add_mount();
		proc->set_dst(tvk->proc_path);
		proc->set_fstype("proc");
		proc->set_rw(tvk->proc_rw);
		proc->set_is_dir(true);
	}
	if (!setupArgv(tvk.get(), argc, argv, optind)) {
		return nullptr;
	}
	// With no map given, the current id is mapped to itself: a launcher run as uid 1000 yields
	// inside 1000, outside 1000, count 1, without the helper program. The test is made separately
	// for uids and gids, so giving one kind does not switch off the default of the other.
	if (tvk->uids.empty()) {
		tvk->uids.push_back({getuid(), getuid(), 1, false});
	}
	if (tvk->gids.empty()) {
		tvk->gids.push_back({getgid(), getgid(), 1, false});
	}
	// The two are rival ways to state one limit, and the cgroup code ranks them differently:
	// version 1 lets the swap value win, version 2 derives swap from the memory-plus-swap value.
	// With both set, the result would depend on the cgroup version. Zero swap is a real limit,
	// hence the test for >= 0, while an unset value is -1.
	if (tvk->cfg.cgroup_mem_memsw_max() != 0 && tvk->cfg.cgroup_mem_swap_max() >= 0) {
		LOG_F("cannot set both cgroup_mem_memsw_max and cgroup_mem_swap_max");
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
	// An explicit path is shown in preference to the first argument, and with neither the text is
	// empty, so the format never receives a null pointer.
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
	// Shows the list in the order parseArgs left it: the chroot entry first, then the configured
	// mounts and links, and last the procfs mount.
	for (const auto& mpt : tvk->cfg.mount()) {
		LOG_I("%s: %s", mpt.is_symlink() ? "Symlink" : "Mount",
		    mnt::describeMountPt(mpt).c_str());
	}
	for (const auto& map : tvk->uids) {
		LOG_I("Uid map: inside_uid:%lu outside_uid:%lu count:%zu newuidmap:%s",
		    (unsigned long)map.inside_id, (unsigned long)map.outside_id, (size_t)map.count,
		    boolStr(map.use_newidmap));
		// Looking at the first outside id is enough for a range too, since ids are unsigned: a
		// range that contains 0 must begin with it. Without a new user namespace no map is in
		// force, so the warning is not given.
		if (map.outside_id == 0 && tvk->cfg.clone_newuser()) {
			LOG_W("Process will be UID/EUID=0 in the global user namespace, and will have "
			      "user root-level access to files");
		}
	}
	for (const auto& map : tvk->gids) {
		LOG_I("Gid map: inside_gid:%lu outside_gid:%lu count:%zu newgidmap:%s",
		    (unsigned long)map.inside_id, (unsigned long)map.outside_id, (size_t)map.count,
		    boolStr(map.use_newidmap));
		// The same test for groups, made on its own because a gid map may reach group 0 outside
		// even when no uid map reaches user 0.
		if (map.outside_id == 0 && tvk->cfg.clone_newuser()) {
			LOG_W("Process will be GID/EGID=0 in the global user namespace, and will have "
			      "group root-level access to files");
		}
	}
}

}  // namespace cmdline
