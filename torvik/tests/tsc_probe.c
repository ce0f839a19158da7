/* Reads the time-stamp counter and prints "tsc=ok". Built statically: the
 * dynamic loader itself may read the counter before main. */
#include <stdint.h>
#include <stdio.h>

int main(void) {
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	printf("tsc=ok %s\n", ((uint64_t)hi << 32 | lo) != 0 ? "nonzero" : "zero");
	return 0;
}
