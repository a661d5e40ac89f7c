/*
 * attribhub: the communication attribute store. Attributes are named text
 * values read from an ini-style file:
 *
 *   [any section]          sections are allowed and ignored
 *   SSL = True             a value runs to the end of the line, trimmed
 *   ; comment              lines starting with ';' or '#' are skipped
 *
 * Names compare without case; the first occurrence of a name wins. A name
 * ending in "Password" holds a secret: a file with a non-empty secret that
 * its group or other users may read is refused as a whole (the store answers
 * as if it were absent) and a line on standard error says so, naming the file
 * but never a value. File contents are wiped from memory when the handle is
 * deleted.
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
  ATTRIB_REFUSED = -3,       /* a file holding secrets, or a secret asked for, that others may read */
  ATTRIB_NO_SOURCE = -4,     /* the file is missing, unreadable or too large */
  ATTRIB_NO_MEMORY = -5,
  ATTRIB_BUFFER_TOO_SMALL = -12
};

/* Opens the file `configurePath`, or the default source when it is NULL.
 * ATTRIB_OK with a handle in *out, or an error with *out set to NULL. */
int attrib_mngr_init(const char *configurePath, attrib_handle_t *out);

/* Copies the value of `name` and its NUL into `buffer`, whose capacity is
 * *size. ATTRIB_BUFFER_TOO_SMALL leaves the buffer untouched and sets *size
 * to the capacity needed. A non-zero `secretFlag` marks the value as a
 * secret: it is given out only from a file that no other user may read. */
int attrib_mngr_get_attrib(attrib_handle_t handle, const char *name, char *buffer, int *size, int secretFlag);

/* Wipes and frees the handle; NULL is ignored. */
void delete_attribs_mngr(attrib_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* ATTRIBHUB_H */
