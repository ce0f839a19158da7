/*
 * Rule sets for code generation: one rule per range of system-call numbers,
 * sorted, merged and completed so that the ranges cover every number.
 */
#ifndef MOXEL_RANGE_RULES_H
#define MOXEL_RANGE_RULES_H

#endif /* MOXEL_RANGE_RULES_H */
