/*
 * The lists of open files that kern.file2 gives: every file record, and the files bound to
 * client connections through the front end's I/O table.
 */
#ifndef SYS_FRONTEND_FILE_LISTING_H
#define SYS_FRONTEND_FILE_LISTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: makes the open files listable (sets sysctl_file2_source). */
void file_init(void);

#ifdef __cplusplus
}
#endif

#endif
