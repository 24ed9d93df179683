/*
 * kern.file2: one record per open file, for listing tools. The name below the node is
 * {operation, argument, record size, record count}: operation 1 lists every open file
 * (argument 0), operation 2 the files bound to client connections (argument -1 or more). The
 * client chooses the record size; each record it gets holds at most the first 128 bytes.
 *
 * Record, little-endian (the manager's addresses are 64 bits wide):
 *    0 u64 file       8 u32 open flags   12 u32 internal flags   16 u32 kind   20 u32 references
 *   24 u32 0         28 u32 use count    32 u64 credential       40 u32 euid   44 u32 egid
 *   48 u64 operations                    56 u64 offset (sign-extended)         64 u64 object
 *   72 32 bytes 0
 *   by connection only: 104 u32 first framework word  108 u32 connection id  112 u32 0
 *                       116 u32 client euid (-1 when unknown)  120 u32 second framework word
 *  124 u32 0
 * The ids at 40 and 44 are those of the client that opened the file.
 */
#ifndef SYS_SYSCTL_SYSCTL_FILE2_H
#define SYS_SYSCTL_SYSCTL_FILE2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kauth_cred;

#define KERN_FILE_BYFILE 1
#define KERN_FILE_BYPID  2
#define KERN_FILE2_RECORD 128
/* Records of slack added to the length needed when the client only asks for it. */
#define KERN_FILE2_SLACK 10

/* What one record says about an open file (and, by connection, its client). */
struct file2_info {
    const void *fp;
    uint32_t flag;
    uint32_t iflags;
    uint32_t kind;
    uint32_t count;
    uint32_t usecount;
    struct kauth_cred *cred;
    const void *ops;
    int64_t offset;
    const void *data;
    int by_connection;
    uint32_t conn_word1;
    uint32_t coid;
    uint32_t client_euid;
    uint32_t conn_word2;
};

struct file;
/* What a record says about a file record (without the connection words). */
void file2_info_of(const struct file *fp, struct file2_info *fi);

/* Builds the 128-byte record. */
void file2_record(const struct file2_info *fi, unsigned char rec[KERN_FILE2_RECORD]);

/* Calls visit for each file; a non-zero result of visit ends the walk and is returned. */
typedef int (*file2_visit_fn)(void *ctx, const struct file2_info *fi);

/* Where the open files are found: set by the front end when it starts (file_init). */
struct sysctl_file2_source {
    int (*all_files)(file2_visit_fn visit, void *ctx);
    int (*bound_files)(file2_visit_fn visit, void *ctx);
};
extern const struct sysctl_file2_source *sysctl_file2_source;

#ifdef __cplusplus
}
#endif

#endif
