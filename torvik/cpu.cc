#include "cpu.h"

namespace cpu {

bool initCpu(tvk_t*) {
	return true;
}

std::string listCpusInSet(const cpu_set_t*) {
	return "";
}

}  // namespace cpu
