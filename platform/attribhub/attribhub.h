/*
 * attribhub: the communication attribute store. Attributes are named text
 * values read from an ini-style file:
 *
 *   [any section]          sections are allowed and ignored
 *   SSL = True             a value runs to the end of the line, trimmed
 *   ; comment              lines starting with ';' or '#' are skipped
 *
 * Names compare without case; the first occurrence of a name wins. Any
 * other line (one without '=', without a name, a '[' without its ']', a NUL
 * byte) makes the file malformed.
 *
 * A file that is there but cannot be used is refused as a whole, with one
 * line on standard error that names the file and says why, never a value:
 * it cannot be opened or read, is no regular file or is larger than 1 MiB,
 * is malformed, other users may write it, or it holds a secret (a non-empty
 * value of a name ending in "Password") and its group or other users may
 * read or write it. The modes are those of the file opened. Only a file
 * that does not exist at all is absent. File contents are wiped from memory
 * when the handle is deleted.
 *
 * The default source, opened when attrib_mngr_init is given no path, is the
 * file named by the environment variable CONDUO_ATTRIBUTES_FILE, else
 * $XDG_CONFIG_HOME/conduo/attributes.ini, else ~/.config/conduo/attributes.ini.
 */
#ifndef ATTRIBHUB_H
#define ATTRIBHUB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct attrib_mngr *attrib_handle_t;

enum {
  ATTRIB_OK = 0,
  ATTRIB_BAD_ARGUMENT = -1,
  ATTRIB_NOT_FOUND = -2,
  ATTRIB_REFUSED = -3,       /* the file is there but not used (see above), or a secret asked for
                                from a file that others may read or write */
  ATTRIB_NO_SOURCE = -4,     /* the file does not exist, or no default source can be named */
  ATTRIB_NO_MEMORY = -5,
  ATTRIB_BUFFER_TOO_SMALL = -12
};

/* Opens the file `configurePath`, or the default source when it is NULL.
 * ATTRIB_OK with a handle in *out, or an error with *out set to NULL:
 * ATTRIB_NO_SOURCE when the file is absent, ATTRIB_REFUSED when it is
 * refused. */
int attrib_mngr_init(const char *configurePath, attrib_handle_t *out);

/* Copies the value of `name` and its NUL into `buffer`, whose capacity is
 * *size. ATTRIB_BUFFER_TOO_SMALL leaves the buffer untouched and sets *size
 * to the capacity needed. A non-zero `secretFlag` marks the value as a
 * secret: a non-empty one is given out only from a file that neither its
 * group nor other users may read or write. */
int attrib_mngr_get_attrib(attrib_handle_t handle, const char *name, char *buffer, int *size, int secretFlag);

/* Wipes and frees the handle; NULL is ignored. */
void delete_attribs_mngr(attrib_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* ATTRIBHUB_H */
