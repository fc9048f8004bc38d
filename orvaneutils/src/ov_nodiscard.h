/*
 * OV_NODISCARD marks a function whose result reports failure, in C and C++ headers
 * alike: a caller that drops the result gets a compiler warning (an error in this
 * project's builds).  C++ code uses [[nodiscard]] directly.
 */
#ifndef OV_NODISCARD_H
#define OV_NODISCARD_H

#if defined(__cplusplus) && __cplusplus >= 201703L
#define OV_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define OV_NODISCARD __attribute__((warn_unused_result))
#else
#define OV_NODISCARD
#endif

#endif /* OV_NODISCARD_H */
