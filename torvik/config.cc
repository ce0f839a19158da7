// Configuration files. The text is parsed both as protobuf JSON and as
// protobuf text format and is accepted only when exactly one of the two
// succeeds; the parsed message then replaces the whole configuration, and its
// log, environment, descriptor, id-map, procfs and program settings are
// carried into the run-time members of the record.
#include "config.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "logs.h"
#include "user.h"
#include "util.h"

namespace config {

namespace {

// Messages of the text-format reader, logged after a file failed both ways.
std::vector<std::string> error_messages;

// Keeps the text-format reader's reports out of standard error.
class TextErrorCollector : public google::protobuf::io::ErrorCollector {
       public:
	void AddError(int line, google::protobuf::io::ColumnNumber column,
	    const std::string& message) override {
		record(line, column, message);
	}
	void AddWarning(int line, google::protobuf::io::ColumnNumber column,
	    const std::string& message) override {
		record(line, column, message);
	}

       private:
	static void record(
	    int line, google::protobuf::io::ColumnNumber column, const std::string& message) {
		// The reader counts from 0.
		std::string entry;
		util::StrAppend(&entry, "%d:%d: %s", line + 1, column + 1, message.c_str());
		error_messages.push_back(entry);
	}
};

void flushLog() {
	for (const auto& msg : error_messages) {
		LOG_W("ProtoTextFormat: %s", msg.c_str());
	}
	error_messages.clear();
}

bool parseInternal(tvk_t* tvk, const torvik::TorvikConfig& cfg) {
	tvk->cfg.CopyFrom(cfg);

	if (cfg.has_log_fd()) {
		logs::logFile("", cfg.log_fd());
	}
	if (cfg.has_log_file()) {
		logs::logFile(cfg.log_file(), STDERR_FILENO);
	}
	if (cfg.has_log_level()) {
		int level = cfg.log_level();
		if (level < logs::DEBUG || level > logs::FATAL) {
			LOG_E("Unknown log_level: %d", level);
			return false;
		}
		logs::setLogLevel((logs::llevel_t)level);
	}

	tvk->cfg.clear_envar();
	for (const auto& env : cfg.envar()) {
		cmdline::addEnv(tvk, env);
	}

	for (int fd : cfg.pass_fd()) {
		tvk->openfds.push_back(fd);
	}

	for (const auto& map : cfg.uidmap()) {
		if (!user::parseId(tvk, map.inside_id(), map.outside_id(), map.count(),
		        /* is_gid= */ false, map.use_newidmap())) {
			return false;
		}
	}
	for (const auto& map : cfg.gidmap()) {
		if (!user::parseId(tvk, map.inside_id(), map.outside_id(), map.count(),
		        /* is_gid= */ true, map.use_newidmap())) {
			return false;
		}
	}

	if (!cfg.mount_proc()) {
		tvk->proc_path.clear();
	}

	if (cfg.has_exec_bin()) {
		const torvik::Exe& exe = cfg.exec_bin();
		tvk->argv.clear();
		if (exe.has_path()) {
			tvk->argv.push_back(exe.path());
		}
		for (const auto& arg : exe.arg()) {
			tvk->argv.push_back(arg);
		}
		if (exe.has_arg0()) {
			// A JSON file may name arg0 without path or args.
			if (tvk->argv.empty()) {
				tvk->argv.push_back(exe.arg0());
			} else {
				tvk->argv[0] = exe.arg0();
			}
		}
	}
	return true;
}

// The debug text form, with src_content shown by its length only.
std::string debugText(const torvik::TorvikConfig& cfg) {
	torvik::TorvikConfig shown(cfg);
	for (auto& mpt : *shown.mutable_mount()) {
		if (mpt.has_src_content()) {
			mpt.set_src_content(
			    "[" + std::to_string(mpt.src_content().size()) + " bytes]");
		}
	}
	return shown.DebugString();
}

}  // namespace

bool parseFile(tvk_t* tvk, const char* file) {
	LOG_D("Parsing configuration from %s", util::StrQuote(file).c_str());

	std::string text;
	if (!util::readFromFileToStr(file, &text)) {
		LOG_E("Couldn't read config file %s", util::StrQuote(file).c_str());
		return false;
	}
	if (text.empty()) {
		LOG_E("Config file %s is empty", util::StrQuote(file).c_str());
		return false;
	}

	// Fresh messages for every file: nothing of an earlier file, or of a
	// parse that failed part-way, reaches this one.
	torvik::TorvikConfig json_cfg;
	torvik::TorvikConfig text_cfg;

	google::protobuf::util::JsonParseOptions opts;
	opts.ignore_unknown_fields = false;
	opts.case_insensitive_enum_parsing = false;
	const auto json_status = google::protobuf::util::JsonStringToMessage(text, &json_cfg, opts);

	TextErrorCollector collector;
	google::protobuf::TextFormat::Parser parser;
	parser.RecordErrorsTo(&collector);
	const bool text_ok = parser.ParseFromString(text, &text_cfg);

	if (json_status.ok() && text_ok) {
		LOG_W("Config file %s ambiguously parsed as TextProto and ProtoJSON",
		    util::StrQuote(file).c_str());
		error_messages.clear();
		return false;
	}
	if (!json_status.ok() && !text_ok) {
		LOG_E("Config file %s failed to parse as either TextProto or ProtoJSON",
		    util::StrQuote(file).c_str());
		flushLog();
		LOG_W("ProtoJSON parse status: '%s'", json_status.ToString().c_str());
		return false;
	}
	// The reader that failed reported why; that is no news once the other
	// reader accepted the file.
	error_messages.clear();

	const char* format = json_status.ok() ? "ProtoJSON" : "TextProto";
	const torvik::TorvikConfig& cfg = json_status.ok() ? json_cfg : text_cfg;
	if (!parseInternal(tvk, cfg)) {
		LOG_W("Couldn't parse the %s from %s", format, util::StrQuote(file).c_str());
		return false;
	}
	LOG_D("Parsed %s config from %s:\n'%s'", json_status.ok() ? "JSON" : "TextProto",
	    util::StrQuote(file).c_str(), debugText(cfg).c_str());
	return true;
}

uint64_t adjustRLimit(int res, const torvik::RLimit& rl, const uint64_t val, unsigned long mul) {
	switch (rl) {
	case torvik::VALUE:
		// Saturate instead of wrapping to a small limit.
		if (mul != 0 && val > RLIM64_INFINITY / mul) {
			return RLIM64_INFINITY;
		}
		return val * mul;
	case torvik::SOFT:
		return cmdline::parseRLimit(res, "soft", mul);
	case torvik::HARD:
		return cmdline::parseRLimit(res, "hard", mul);
	case torvik::INF:
		return RLIM64_INFINITY;
	default:
		LOG_F("Unknown rlimit value type for rlimit:%d", res);
	}
	return RLIM64_INFINITY;
}

}  // namespace config
