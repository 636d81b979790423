// Maps a logical file name of the slot directory to its physical path.
// The client puts either a symbolic link or a soft-link file (first line
// holding <soft_link>path</soft_link>) in the slot; anything else is its own
// physical name, so resolution never fails for a non-null name.
#ifndef NUVIX_LOGICAL_NAMES_H
#define NUVIX_LOGICAL_NAMES_H

#include <stdio.h>

#include <string>

// Physical path into buf (cut to len - 1 bytes); ERR_UNEXPECTED_NULL_POINTER
// for a null logical name.
int nuvix_resolve_filename(const char* logical_name, char* buf, int len);
// The same into a string; the physical path is limited to 1023 bytes.
int nuvix_resolve_filename_s(const char* logical_name, std::string& physical);
// Opens the file of a logical name for reading, as nuvix_resolve_filename and nuvix_fopen
// would, but a plain file is opened once only; the physical path goes to path. Null when the
// file cannot be opened.
FILE* nuvix_fopen_resolved(const char* logical_name, char* path, int len);
// "projects/<file-name-safe project URL>" into path, cut to len - 1 bytes.
void url_to_project_dir(const char* url, char* path, int len = 1024);

#endif
