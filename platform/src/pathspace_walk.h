// Resolution beneath a directory one component at a time (the path space's fallback).
#pragma once

namespace plat {

// Opens rel (relative, "" not allowed) beneath dirfd with ".." never above it and no link
// followed (ELOOP, EXDEV); -1 with errno.
int path_walk_beneath(int dirfd, const char *rel, int flags, unsigned mode);

}  // namespace plat
