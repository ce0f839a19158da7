// CPU affinity of the jailed process: with max_cpus set, the child keeps a
// random subset of that many of the CPUs it is allowed to run on.
#include "cpu.h"

#include <sched.h>

#include "logs.h"
#include "util.h"

namespace cpu {

namespace {

// The n-th CPU (from 0, ascending) in mask.
int getNthOnlineCpu(const cpu_set_t* mask, size_t n) {
	// i counts the set bits still to skip. With mask {2,5,7} and n=1, CPU 2 lowers i to 0 and CPU
	// 5 is returned.
	for (size_t i = n, cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (CPU_ISSET(cpu, mask)) {
			if (i == 0) {
				return (int)cpu;
			}
			i--;
		}
	}
	LOG_F("No CPU #%zu found, yet there should be %zu left in the mask [%s]", n,
	    (size_t)CPU_COUNT(mask), listCpusInSet(mask).c_str());
	return -1;
}

// Moves one randomly chosen CPU from orig to picked.
void setRandomCpu(cpu_set_t* orig, cpu_set_t* picked, size_t* available) {
	// Keeps the modulo below from dividing by zero.
	if (*available == 0) {
		LOG_F("There are no more CPUs left to use, and there should be at least 1 left");
	}
	// n falls in 0..*available-1, so it names a set bit only while *available equals the number of
	// CPUs in orig.
	const size_t n = util::rnd64() % *available;
	const int cpu = getNthOnlineCpu(orig, n);
	CPU_SET(cpu, picked);
	LOG_D("Add CPU #%zu from the original mask=[%s] (size=%zu, available_cpus=%zu), new "
	      "mask=[%s] (size=%zu)",
	    (size_t)cpu, listCpusInSet(orig).c_str(), (size_t)CPU_COUNT(orig), *available,
	    listCpusInSet(picked).c_str(), (size_t)CPU_COUNT(picked));
	// Clearing the bit keeps a CPU from being drawn twice, and together with the decrement it
	// keeps *available equal to CPU_COUNT(orig) for the next draw.
	CPU_CLR(cpu, orig);
	(*available)--;
}

}  // namespace

bool initCpu(tvk_t* tvk) {
	const size_t max_cpus = tvk->cfg.max_cpus();
	if (max_cpus == 0) {
		LOG_D("No max_cpus limit set");
		return true;
	}
	cpu_set_t orig;
	CPU_ZERO(&orig);
	// Pid 0 means the calling thread.
	if (sched_getaffinity(0, sizeof(orig), &orig) == -1) {
		PLOG_W("sched_getaffinity(0, mask_size=%zu)", sizeof(orig));
		return false;
	}
	size_t available = CPU_COUNT(&orig);
	LOG_D("Original CPU set: [%s], with %zu allowed CPUs", listCpusInSet(&orig).c_str(),
	    available);
	// Asking for too many CPUs is not an error: the current mask stays as it is.
	if (max_cpus > available) {
		LOG_W("Number of requested CPUs is bigger than number of available CPUs (%zu > %zu)",
		    max_cpus, available);
		return true;
	}
	if (max_cpus == available) {
		LOG_D("All CPUs requested (%zu of %zu)", max_cpus, available);
		return true;
	}

	cpu_set_t picked;
	CPU_ZERO(&picked);
	// Here max_cpus is below available, so the draws cannot run out. With 8 allowed CPUs and
	// max_cpus=3, they choose among 8, 7 and 6, leaving 5 in orig.
	for (size_t i = 0; i < max_cpus; i++) {
		setRandomCpu(&orig, &picked, &available);
	}
	LOG_D("Setting new CPU mask=[%s] with %zu allowed CPUs (max_cpus=%zu), %zu CPUs "
	      "(CPU_COUNT=%zu) left mask=[%s]",
	    listCpusInSet(&picked).c_str(), max_cpus, (size_t)CPU_COUNT(&picked), available,
	    (size_t)CPU_COUNT(&orig), listCpusInSet(&orig).c_str());
	// The new mask survives execve and is inherited by child processes.
	if (sched_setaffinity(0, sizeof(picked), &picked) == -1) {
		PLOG_W("sched_setaffinity(mask=%s size=%zu max_cpus=%zu (CPU_COUNT=%zu)) failed",
		    listCpusInSet(&picked).c_str(), sizeof(picked), max_cpus,
		    (size_t)CPU_COUNT(&picked));
		return false;
	}
	return true;
}

// Lists every CPU singly in ascending order, so {0,1,2,5} gives "0,1,2,5"; an empty mask gives an
// empty string.
std::string listCpusInSet(const cpu_set_t* mask) {
	std::string ret;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (CPU_ISSET(cpu, mask)) {
			if (!ret.empty()) {
				ret.append(",");
			}
			ret.append(std::to_string(cpu));
		}
	}
	return ret;
}

}  // namespace cpu
