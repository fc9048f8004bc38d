/*
 * 16-byte identifiers in the time-based layout (RFC 4122 version 1): 60-bit timestamp of
 * 100-ns intervals since 1582-10-15 (big-endian fields), version 1, variant 10, 14 random
 * bits of clock sequence, 6 node bytes (caller's, or random with bit 0x02 of byte 10
 * set).  Text form: 36 lowercase hex characters with dashes (8-4-4-4-12).  Values are
 * plain and copied by value.  Thread safety: ov_uuid_generate may run in any thread (a
 * mutex serialises its clock step); every other function is pure.
 */
#ifndef OV_UUID_H
#define OV_UUID_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ov_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long ov_word_t;

typedef union ov_uuid {
    uint8_t   data[16];
    ov_word_t alignment;
} ov_uuid_t;

#define OV_UUID_STR_LEN 36 /* text characters, without the terminating NUL */

/* All 16 bytes zero: "undefined". */
extern const ov_uuid_t OV_UUID_NIL;

/* Fills uuid with a new identifier; its timestamp differs from every one handed out
 * before in this process.  With node null or node_len 0 the node bytes are random;
 * otherwise min(node_len, 6) bytes of node go to bytes 10 on and the rest of the node
 * field keeps what uuid held. */
void ov_uuid_generate(ov_uuid_t* uuid, const void* node, size_t node_len);

/* Byte-wise order of the 16 bytes (as memcmp). */
int ov_uuid_compare(const ov_uuid_t* left, const ov_uuid_t* right);

/* 1 if left's timestamp is earlier than right's, -1 if later, 0 if equal; the clock
 * sequence and the node are not looked at. */
int ov_uuid_older(const ov_uuid_t* left, const ov_uuid_t* right);

/* Writes the 36 characters and a NUL; returns 36, or -1 (nothing written) when buflen
 * is below 37. */
ssize_t ov_uuid_print(const ov_uuid_t* uuid, char* buf, size_t buflen);

/* Reads exactly 36 characters of buf (hex digits of either case, dashes after the 8th,
 * 12th, 16th and 20th digit); characters after them are not looked at.  Returns 16
 * with uuid filled, or -1 with uuid untouched when buflen is below 36 or the text is
 * not a UUID.  Never reads past buf + min(buflen, 36). */
OV_NODISCARD ssize_t ov_uuid_scan(const char* buf, size_t buflen, ov_uuid_t* uuid);

void ov_uuid_copy(ov_uuid_t* to, const ov_uuid_t* from);

/* The record ov_rand_seed_long hashes. */
typedef struct ov_rse {
    long long   time;
    const void* heap_ptr;
    const void* stack_ptr;
    long        pid;
} ov_rse_t;

/* Mixes its arguments and the caller's stack address into a seed for random fields. */
long ov_rand_seed_long(long long time, const void* heap_ptr, pid_t pid);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OV_UUID_H */
