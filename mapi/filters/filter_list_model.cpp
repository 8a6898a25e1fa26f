#include "mapi/filters/filter_list_model.h"

#include <algorithm>
#include <cstring>

#include "lib/base/stream/string_stream.h"
#include "lib/base/text/ascii_case.h"
#include "lib/filters/filter_names.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using WMFilters::Filter;
using WMFilters::FilterSet;

// A script larger than this is not read (the server keeps far smaller ones).
constexpr std::int64_t kMostScriptBytes = 16 * 1024 * 1024;
constexpr char kMarkerPrefix[] = "##SORVAN WMFILTERS FILE FOR: ";

// The text of a COM stream from its start; none when it cannot be read or is too large.
std::optional<std::string> ReadScript(IStream* stream) {
    CIStreamToStream reader(stream);
    if (reader.Seek(0, 0) < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const std::int32_t read = reader.Read(buffer, sizeof buffer);
        if (read < 0) {
            return std::nullopt;
        }
        if (read == 0) {
            return text;
        }
        if (static_cast<std::int64_t>(text.size()) + read > kMostScriptBytes) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(read));
    }
}

// The account named on the script's marker line, which the reader passes over.
std::optional<std::string> MarkerAccount(const std::string& script) {
    std::size_t at = 0;
    while (at < script.size()) {
        const std::size_t end = std::min(script.find_first_of("\r\n", at), script.size());
        const std::string_view line(script.data() + at, end - at);
        if (line.starts_with(kMarkerPrefix)) {
            return std::string(line.substr(sizeof kMarkerPrefix - 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}

// A copy that keeps the id.
std::unique_ptr<Filter> CopyOf(const Filter& filter) {
    return std::make_unique<Filter>(filter, true, 0);
}

// A COM reference released at the end of the scope.
struct ScriptStreamHolder {
    IStream* stream;
    ~ScriptStreamHolder() { stream->Release(); }
};

}  // namespace

bool IsVacationFilterName(const char* name) {
    return name != nullptr && AsciiEqualIgnoreCase(name, WMFilters::kVacationName);
}

std::optional<std::string> FilterDisplayName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    if (IsVacationFilterName(name)) {
        return LanguageText(kTextVacationFilterName);
    }
    return std::string(name);
}

bool IsHiddenFilterName(const std::string& displayName) {
    return displayName.starts_with("WM_");
}

std::int64_t FilterListModel::Load(CBackEnd* backEnd) {
    rows_.clear();
    if (backEnd == nullptr) {
        return -1;
    }
    ScriptStreamHolder holder{new CSmartStream()};
    if (FAILED(backEnd->GetRules(holder.stream))) {
        return kTextFiltersReadFailed;
    }
    loaded_.reset();
    const std::optional<std::string> script = ReadScript(holder.stream);
    if (!script) {
        return kTextFiltersReadFailed;
    }
    const std::optional<std::string> account = MarkerAccount(*script);
    StringStream text;
    if (text.Write(script->data(), static_cast<std::int32_t>(script->size())) !=
            static_cast<std::int32_t>(script->size()) ||
        text.Seek(0, 0) != 0) {
        return kTextFiltersReadFailed;
    }
    loaded_ = FilterSet::Load(&text, account ? account->c_str() : nullptr, nullptr);
    if (loaded_ == nullptr) {
        return kTextFiltersReadFailed;
    }
    copies_.clear();
    for (std::int32_t i = 0; i < loaded_->FilterCount(); ++i) {
        if (const Filter* filter = loaded_->FilterAt(i)) {
            AddFilterRow(*filter);
        }
    }
    modified_ = false;
    return 0;
}

void FilterListModel::AddFilterRow(const Filter& filter) {
    const std::optional<std::string> name = FilterDisplayName(filter.GetName());
    if (!name || IsHiddenFilterName(*name) || IsDeleted(filter.GetId())) {
        return;  // stays only in the loaded set
    }
    rows_.push_back({*name, filter.IsEnabled(), copies_.size()});
    copies_.push_back(CopyOf(filter));
}

void FilterListModel::RebuildRows() {
    rows_.clear();
    for (std::size_t place = 0; place < copies_.size(); ++place) {
        const Filter* copy = copies_[place].get();
        if (copy == nullptr) {
            continue;
        }
        const std::optional<std::string> name = FilterDisplayName(copy->GetName());
        if (name && !IsHiddenFilterName(*name)) {
            rows_.push_back({*name, copy->IsEnabled(), place});
        }
    }
}

bool FilterListModel::IsDeleted(std::int32_t id) const {
    return std::find(deleted_.begin(), deleted_.end(), id) != deleted_.end();
}

Filter* FilterListModel::CopyAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) {
        return nullptr;
    }
    return copies_[rows_[static_cast<std::size_t>(row)].copy].get();
}

int FilterListModel::FindRow(const std::string& displayName) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].name == displayName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int FilterListModel::HiddenCount() const {
    if (loaded_ == nullptr) {
        return 0;
    }
    int hidden = 0;
    for (std::int32_t i = 0; i < loaded_->FilterCount(); ++i) {
        const std::optional<std::string> name = FilterDisplayName(loaded_->FilterAt(i)->GetName());
        hidden += name && IsHiddenFilterName(*name) ? 1 : 0;
    }
    return hidden;
}

std::string KeptFilterName(std::string_view text) {
    const std::string_view line = text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
    const std::size_t start = line.find(" name=\"");
    std::string name;
    for (std::size_t at = start == std::string_view::npos ? line.size() : start + 7; at < line.size(); ++at) {
        if (line[at] == '"') {
            return name;
        }
        if (line[at] == '\\' && at + 1 < line.size()) {
            ++at;
        }
        name += line[at];
    }
    return std::string(line);  // no name, or one never closed
}

std::vector<std::string> FilterListModel::KeptAsTextNames() const {
    std::vector<std::string> names;
    if (loaded_ == nullptr) {
        return names;
    }
    for (std::int32_t i = 0; i < loaded_->RefusedFilterCount(); ++i) {
        names.push_back(KeptFilterName(loaded_->RefusedFilterAt(i).text));
    }
    return names;
}

bool FilterListModel::SetEnabled(int row, bool enabled) {
    Filter* copy = CopyAt(row);
    if (copy == nullptr) {
        return false;
    }
    copy->SetEnabled(enabled);
    rows_[static_cast<std::size_t>(row)].enabled = enabled;
    modified_ = true;
    return true;
}

bool FilterListModel::Delete(int row) {
    Filter* copy = CopyAt(row);
    if (copy == nullptr) {
        return false;
    }
    deleted_.push_back(copy->GetId());
    copies_[rows_[static_cast<std::size_t>(row)].copy].reset();
    rows_.erase(rows_.begin() + row);
    modified_ = true;
    return true;
}

bool FilterListModel::Move(int row, int direction) {
    const int target = row + direction;
    if (rows_.size() < 2 || CopyAt(row) == nullptr || CopyAt(target) == nullptr) {
        return false;
    }
    Row& from = rows_[static_cast<std::size_t>(row)];
    Row& to = rows_[static_cast<std::size_t>(target)];
    // The copies change places and the rows their texts and boxes; each row keeps its place.
    std::swap(copies_[from.copy], copies_[to.copy]);
    std::swap(from.name, to.name);
    std::swap(from.enabled, to.enabled);
    modified_ = true;
    return true;
}

bool FilterListModel::Replace(int row, std::unique_ptr<Filter> filter) {
    if (CopyAt(row) == nullptr || filter == nullptr) {
        return false;
    }
    copies_[rows_[static_cast<std::size_t>(row)].copy] = std::move(filter);
    RebuildRows();
    modified_ = true;
    return true;
}

bool FilterListModel::HasVacationFilter() const {
    return std::any_of(copies_.begin(), copies_.end(), [](const std::unique_ptr<Filter>& copy) {
        return copy != nullptr && IsVacationFilterName(copy->GetName() != nullptr ? copy->GetName() : "null");
    });
}

std::int32_t FilterListModel::AddAndSave(CBackEnd* backEnd, const Filter& filter) {
    const std::string name = filter.GetName() != nullptr ? filter.GetName() : "";
    copies_.push_back(CopyOf(filter));
    RebuildRows();
    // A failed reading leaves the copies as they were, the new one last.
    if (!Save(backEnd) || Load(backEnd) != 0) {
        copies_.pop_back();
        RebuildRows();
        return -1;
    }
    for (auto copy = copies_.rbegin(); copy != copies_.rend(); ++copy) {
        if (*copy != nullptr && (*copy)->GetName() != nullptr && name == (*copy)->GetName()) {
            return (*copy)->GetId();
        }
    }
    return -1;
}

// The filters kept as text go back before the filter that followed them when the set was read
// (the first of the later ones still there; the end when none is), wherever the rows moved it:
// kept at their old place among filters that the save reorders, a text would drift ahead of the
// user's filters at every save, and one refused for an earlier filter's id would come to stand
// before that filter and take its place at the next reading.
void KeepRefusedFilters(const FilterSet& loaded, FilterSet* saved) {
    std::vector<std::pair<std::int32_t, const std::string*>> placed;
    for (std::int32_t r = 0; r < loaded.RefusedFilterCount(); ++r) {
        const FilterSet::RefusedFilter& refused = loaded.RefusedFilterAt(r);
        std::int32_t position = saved->FilterCount();
        for (std::int32_t i = std::max(refused.position, 0);
             i < loaded.FilterCount() && position == saved->FilterCount(); ++i) {
            const Filter* follower = loaded.FilterAt(i);
            for (std::int32_t k = 0; follower != nullptr && k < saved->FilterCount(); ++k) {
                if (saved->FilterAt(k) != nullptr && saved->FilterAt(k)->GetId() == follower->GetId()) {
                    position = k;
                    break;
                }
            }
        }
        placed.emplace_back(position, &refused.text);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [position, text] : placed) {
        saved->KeepRefusedFilter(position, *text);
    }
}

bool WriteFilterSet(CBackEnd* backEnd, const FilterSet& set) {
    if (backEnd == nullptr) {
        return false;
    }
    ScriptStreamHolder holder{new CSmartStream()};
    {
        CIStreamToStream writer(holder.stream);
        if (set.Write(&writer) != 0 || writer.Seek(0, 0) != 0) {
            return false;
        }
    }
    return SUCCEEDED(backEnd->SetRules(holder.stream));
}

bool FilterListModel::Save(CBackEnd* backEnd) {
    if (backEnd == nullptr || loaded_ == nullptr) {
        return false;
    }
    // The new set keeps what the dialog has no control for: the account line, the trash flag
    // (a set built without them would drop both at every save) and the filters kept as text.
    std::unique_ptr<FilterSet> saved = FilterSet::Create(loaded_->GetAccountName(), nullptr);
    saved->SetTrash(loaded_->GetTrash());
    for (std::int32_t i = 0; i < loaded_->FilterCount(); ++i) {
        const Filter* filter = loaded_->FilterAt(i);
        if (filter == nullptr || IsDeleted(filter->GetId())) {
            continue;
        }
        std::unique_ptr<Filter> copy = CopyOf(*filter);
        if (saved->AddFilter(copy, false) != 0) {
            return false;
        }
    }
    // The shown copies in row order (the copies' places follow the rows), each in place of its
    // loaded form, behind the hidden ones; a copy an edit gave a hidden name keeps its place.
    for (const std::unique_ptr<Filter>& shown : copies_) {
        if (shown == nullptr) {
            continue;
        }
        (void)saved->RemoveFilter(shown->GetId());
        std::unique_ptr<Filter> copy = CopyOf(*shown);
        if (saved->AddFilter(copy, false) != 0) {
            return false;
        }
    }
    for (std::int32_t i = 0; i < loaded_->BlacklistCount(); ++i) {
        (void)saved->AddToBlacklist(loaded_->BlacklistAddress(i));
    }
    KeepRefusedFilters(*loaded_, saved.get());
    if (!WriteFilterSet(backEnd, *saved)) {
        return false;
    }
    deleted_.clear();
    return true;
}

std::uint32_t FilterListModel::Apply(CBackEnd* backEnd) {
    if (!Save(backEnd)) {
        return kTextFiltersSaveFailed;
    }
    modified_ = false;
    (void)Load(backEnd);  // the filters come back with the ids the server gave them
    return 0;
}

RunBalloon RunFilterBalloon(const std::string& name, const std::u16string& folder,
                            const FilterProgress& progress) {
    RunBalloon balloon;
    balloon.title = LanguageText(kTextFiltersRunTitle, name.c_str());
    // In 64 bits: count x 100 wraps 32 bits from about 42.9 million messages on.
    const std::uint64_t total = progress.total == 0 ? 1 : progress.total;
    auto percent = static_cast<unsigned>(static_cast<std::uint64_t>(progress.count) * 100 / total);
    if (progress.status == "finished") {
        percent = 100;
    }
    const std::string reported = win32::Utf16ToUtf8(progress.folder);
    if (progress.status == "starting") {
        balloon.text = LanguageText(kTextFiltersRunStarting);
        balloon.icon = kBalloonIconInformation;
    } else if (progress.folder != folder) {
        balloon.text =
            LanguageText(kTextFiltersRunOtherFolder, percent, static_cast<unsigned>(progress.total),
                         static_cast<unsigned>(progress.moved), static_cast<unsigned>(progress.discarded),
                         reported.c_str());
        balloon.icon = kBalloonIconWarning;
    } else {
        balloon.text =
            LanguageText(kTextFiltersRunDone, progress.status.c_str(), percent,
                         static_cast<unsigned>(progress.total), static_cast<unsigned>(progress.moved),
                         static_cast<unsigned>(progress.discarded), reported.c_str());
        balloon.icon = kBalloonIconInformation;
    }
    return balloon;
}

RunOutcome RunFilterNow(CBackEnd* backEnd, std::int32_t id, const std::string& name,
                        const std::u16string& folder) {
    RunOutcome outcome;
    if (backEnd == nullptr) {
        outcome.message = kTextFiltersNoConnection;
        return outcome;
    }
    FilterProgress progress;
    const HRESULT hr = backEnd->RunFilter(folder.c_str(), id, &progress);
    // S_FALSE: a reply the client could not read left the progress empty; a balloon of it
    // would report nothing.
    if (FAILED(hr) || hr == S_FALSE) {
        outcome.message = kTextFiltersRunRefused;
        return outcome;
    }
    outcome.balloon = RunFilterBalloon(name, folder, progress);
    return outcome;
}

}  // namespace sorvan
