// Shared by the fuzz targets: a property check that stops the run with a
// message, so a wrong answer is reported like a crash (libFuzzer keeps the
// input; the corpus replay fails with the property's text).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                              \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);       \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (false)
