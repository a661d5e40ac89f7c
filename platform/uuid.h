// Unique identifiers: 16 random bytes from libuuid in base64, with '/'
// written as '_' so that the text can travel inside connection strings and
// keys: 24 characters of letters, digits, '+', '_' and the '=' padding.
#pragma once

char *orvo_uuid_generate_alloc();  // NULL when out of memory
void orvo_uuid_generate_free(char *uuid);
