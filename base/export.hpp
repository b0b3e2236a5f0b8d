#pragma once

// The module is built with hidden visibility; the functions other programs may link
// against carry this mark.
#define TAVIREL_EXPORT __attribute__((visibility("default")))
