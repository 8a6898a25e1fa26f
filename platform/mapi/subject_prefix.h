// A message subject's prefix ("RE: ", "Fw: ") and the normalised subject after it: one rule for
// the local store, which keeps both with the subject, and the message conversion, which reads
// them from a Subject header, so that the two sides of a synchronised message agree on them.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/mapi/mapi_types.h"

inline constexpr ULONG PR_SUBJECT_PREFIX_A = 0x003D001E;
inline constexpr ULONG PR_SUBJECT_PREFIX_W = 0x003D001F;

// The length of the prefix that starts `subject`: one to three ASCII letters, a colon and a
// blank; 0 when it has none. The subject less its prefix is the normalised subject.
inline std::size_t SubjectPrefixLength(std::u16string_view subject) {
    std::size_t letters = 0;
    while (letters < subject.size() && letters < 4 &&
           ((subject[letters] >= u'a' && subject[letters] <= u'z') ||
            (subject[letters] >= u'A' && subject[letters] <= u'Z'))) {
        ++letters;
    }
    if (letters >= 1 && letters <= 3 && subject.size() > letters + 1 && subject[letters] == u':' &&
        subject[letters + 1] == u' ') {
        return letters + 2;
    }
    return 0;
}
