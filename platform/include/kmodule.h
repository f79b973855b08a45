// Kernel module loading. The handset's C library has these two system call wrappers without a
// header that declares them; this is our declaration, under the kernel's names.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads the module image of `len` bytes at `image` with the parameter string `params`.
// 0, or -1 with errno (EEXIST: a module of that name is loaded; ENOEXEC: not a module).
int init_module(void *image, unsigned long len, const char *params);
// Unloads the module `name`; `flags` are O_NONBLOCK and O_EXCL as the kernel takes them.
// 0, or -1 with errno (ENOENT: not loaded; EAGAIN: still in use).
int delete_module(const char *name, unsigned int flags);

#ifdef __cplusplus
}
#endif
