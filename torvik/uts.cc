// The UTS namespace: the child names its host after the configuration.
#include "uts.h"

#include <unistd.h>

#include "logs.h"

namespace uts {

bool initNs(tvk_t* tvk) {
	if (!tvk->cfg.clone_newuts()) {
		return true;
	}
	const std::string& name = tvk->cfg.hostname();
	LOG_D("Setting hostname to '%s'", name.c_str());
	if (sethostname(name.data(), name.size()) == -1) {
		PLOG_E("sethostname('%s')", name.c_str());
		return false;
	}
	return true;
}

}  // namespace uts
