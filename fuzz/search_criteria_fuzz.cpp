// Random restriction trees through the search criteria writer (and the sort writer's search form):
// whatever the tree, the writer either refuses it with MAPI_E_TOO_COMPLEX and leaves the buffer
// as it was, or writes well-formed criteria: literals whose counts match the bytes that follow,
// parentheses that balance, single blanks only between criteria, no control byte outside a
// literal, and a size bounded by the tree's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/criteria_trees.h"
#include "fuzz/fuzz_input.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/criteria/sort_criteria_writer.h"

namespace {

using sorvan::fuzz::Check;
using sorvan::fuzz::Input;
using sorvan::fuzz::MakeTree;
using sorvan::testing::RestrictionBuilder;

// Literals, parentheses, blanks and bytes of the criteria text.
void CheckWellFormed(std::string_view text) {
    Check(!text.empty());
    int depth = 0;
    char previous = '\0';
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            std::size_t end = i + 1;
            std::uint64_t count = 0;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9' && count < (1ULL << 40)) {
                count = count * 10 + static_cast<unsigned>(text[end] - '0');
                ++end;
            }
            Check(end > i + 1 && text.substr(end, 4) == "+}\r\n");
            end += 4;
            Check(count <= text.size() - end);
            i = end + count;
            previous = 'x';
            continue;
        }
        Check(c >= 0x20 && c < 0x7F);
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            Check(depth > 0 && previous != ' ' && previous != '(');
            --depth;
        } else if (c == ' ') {
            Check(previous != ' ' && previous != '(' && previous != '\0');
        }
        previous = c;
        ++i;
    }
    Check(depth == 0 && previous != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    RestrictionBuilder b;
    const SRestriction root = MakeTree(in, b, 0);

    sorvan::CommandBuffer buffer;
    buffer.Init();
    buffer.Append("A1 UID SEARCH ");
    sorvan::SearchCriteriaWriter writer;
    writer.Init(&buffer);
    const HRESULT hr = sorvan::RestrictionToSearchCriteria(&writer, &root);
    Check(hr == S_OK || hr == MAPI_E_TOO_COMPLEX);
    if (hr != S_OK) {
        Check(buffer.Text() == "A1 UID SEARCH ");
    } else {
        const std::string_view criteria = buffer.Text().substr(14);
        CheckWellFormed(criteria);
        // Every node costs at least one input byte; a value is written at most three times (the
        // recipient keys), each of its bytes at most three times over (UTF-8 of a UTF-16 unit).
        Check(criteria.size() <= 128 * (size + 1) + 9 * size);
    }

    // The sort command's search form: the same criteria inside the character set and the extra.
    sorvan::CommandBuffer sort;
    sort.Init();
    sorvan::CommandBuffer extra;
    extra.Init();
    extra.Append("UNDELETED");
    sorvan::SortCriteriaWriter sorter = sorvan::SortCriteriaWriter::Begin(&sort);
    const HRESULT sortHr = sorter.AppendSearch(&root, extra);
    Check(sortHr == hr);
    Check(sortHr == S_OK
              ? sort.Text() == " UID SORT  UTF-8 (" + std::string(buffer.Text().substr(14)) + " UNDELETED)"
              : sort.Text() == " UID SORT ");
    return 0;
}
