// Message catalog: texts looked up by error code from the file "conduo_msgs".
//
// The file holds one entry per line, "<code> <text>"; blank lines and lines
// starting with '#' are skipped. In a text, %1 to %9 stand for the inserts
// of the report, in order, and %% for a percent sign. Inserts are copied as
// data: a '%' inside an insert is never read as a directive. A code without
// an entry (or a missing file) still yields a text.
#pragma once

#include <cstdarg>

void MsgHandlerInitFunction();
int AddResourceFile(const char *path);  // 0, or -1 when the file cannot be read
// Formats the text of `code` into a new block (released with
// FreeGenericMessage), reading from `inserts` exactly as many C strings as
// the text names. Returns 0.
int FormatGenericMessage(int reserved, int language, unsigned flags, int code, va_list inserts, char **text);
// The same with the inserts as an array of `count` C strings: an insert the
// text names beyond `count` (or a NULL one) is empty, so a caller can never
// make the catalog read past what it gave. An empty insert that ends the
// text takes the separator before it along (" ", ":", "-"), so "failed: %1"
// without an insert reads "failed".
int FormatGenericMessageArray(int code, const char *const *inserts, int count, char **text);
void FreeGenericMessage(char *text);
void RemoveResourceFile(const char *path);
void MsgHandlerDestroyFunction();

// The highest insert number that the text of `code` uses (0 when none).
int msg_catalog_insert_count(int code);
