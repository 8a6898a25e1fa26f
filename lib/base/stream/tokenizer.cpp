/*
 * Answers casts by class identifier, naming Tokenizer to CastAmong.
 */
#include "lib/base/stream/tokenizer.h"

namespace sorvan {

void* Tokenizer::CastTo(ClassIdentifier id) {
    return CastAmong<Tokenizer>(this, id);
}

}  // namespace sorvan
