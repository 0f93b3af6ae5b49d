// Whether the client's working directory is safe to keep its files in. In a
// directory where other users can remove or rename our names, they could
// swap a file we are about to write for a link to a file of the volunteer's;
// the client refuses to start there.
#ifndef TVX_LOCAL_OWN_DIRECTORY_H
#define TVX_LOCAL_OWN_DIRECTORY_H

// True when no other user can replace names in the directory at the path:
// it is ours (or root's), and nobody else may write to it unless it is
// sticky. Writing by the group counts as writing by others unless the group
// is this process's own, as where every user has a group of their own. A
// missing path is safe (it will be created as ours); a link is safe only
// when it is our own.
bool DirectorySafeToWriteIn(const char* path);

// The start-up check, made before any file is written: ends the process
// with status -1 and a message saying why when the working directory or its
// work directory is not safe.
void RefuseUnsafeWorkingDirectory();

#endif  // TVX_LOCAL_OWN_DIRECTORY_H
