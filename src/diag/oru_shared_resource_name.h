// oru_shared_resource_name.h - the base of the Oru layer's kernel object names.
//
// The Oru layer keeps its own copy of the shared resource name, with its own buffer and
// first-call flag but the same rule: the value of the environment variable ORUINI when it has
// 1 to 259 characters, else the text ORUINI. It is read from the environment on the first call
// only; later changes of the variable change nothing in this process.
#pragma once

/// The static 260-byte buffer holding the name.
char* getOruSharedResourceName();
