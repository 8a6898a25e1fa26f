/*
 * Files properties and sub-components under their kind in two maps, and looks them up, walks,
 * clones, edits and prints them. The lists hold unique_ptrs while raw pointers pass through the
 * public methods: adders take over the object added, getters lend, DetachComponent gives away. A
 * walk starts in a First... method, which makes a cursor of filter, kind and index; the Next...
 * and Remove...At methods change the index or the list and let Settle find the next valid place.
 * When Settle finds none, they free the cursor and clear the caller's pointer.
 */
#include "lib/calendar/component.h"

#include <cstring>
#include <new>

#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Moves the cursor to the first object at or after its position: the same kind at the same or
// a later index, or (iterating every kind) the first object of a later kind. False when none.
template <class Map>
bool Settle(const Map& map, int filter, int* kind, std::size_t* index) {
    // lower_bound gives the kind itself or the next larger one, so a cursor whose kind was erased
    // meanwhile can still go on. With kinds 4 and 9 holding one entry each, kind 4 and index 1
    // lead to kind 9 and index 0 when no filter is set.
    auto at = map.lower_bound(*kind);
    if (at != map.end() && at->first == *kind) {
        if (*index < at->second.size()) {
            return true;
        }
        ++at;
    }
    // A filtered walk ends with its own kind instead of running on into larger ones.
    if (filter != 0) {
        return false;
    }
    // Empty lists are passed over, so a true result means that map[kind][index] exists and callers
    // can index without checking.
    for (; at != map.end(); ++at) {
        if (!at->second.empty()) {
            *kind = at->first;
            *index = 0;
            return true;
        }
    }
    return false;
}

template <class Map>
auto* FirstOf(const Map& map, int kind) {
    // front() on an empty vector is undefined, so an empty list gives null just like an absent
    // kind.
    const auto found = map.find(kind);
    return found == map.end() || found->second.empty() ? nullptr : found->second.front().get();
}

}  // namespace

// Keeps the low 8 bits, so a kind must lie in 0 to 255 to come back unchanged from GetType; 300
// would become 44.
Component::Component(int kind) : kind_(static_cast<std::uint8_t>(kind)) {}

// The text range is not taken over and starts at 0. If a clone fails, the exception destroys the
// members built so far and the clones in them.
Component::Component(const Component& other) : Obj(other), kind_(other.kind_) {
    for (const auto& [kind, list] : other.properties_) {
        PropertyList& copies = properties_[kind];
        for (const auto& property : list) {
            std::unique_ptr<Property> clone(property->Clone());
            // Clone reports exhausted memory as null; turning that into an exception keeps a copy
            // with gaps from being completed.
            if (clone == nullptr) {
                throw std::bad_alloc();
            }
            copies.push_back(std::move(clone));
        }
    }
    for (const auto& [kind, list] : other.components_) {
        ComponentList& copies = components_[kind];
        for (const auto& component : list) {
            // Recurses through the virtual Clone, so each level copies its own sub-tree.
            std::unique_ptr<Component> clone(component->Clone());
            if (clone == nullptr) {
                throw std::bad_alloc();
            }
            copies.push_back(std::move(clone));
        }
    }
}

Component::~Component() = default;

int Component::GetType() const {
    return kind_;
}

void Component::PrintTo(std::string* out) const {
    // A kind above kComponentDaylight prints an empty name here, although GetName returns a text
    // for it.
    const char* name = kind_ <= kComponentDaylight ? ComponentName(kind_) : "";
    // Widened to 64 bits before subtracting, so that no pair of 32-bit positions overflows; 5 and
    // 25 give len=20.
    out->append("---Component: type=<" + std::string(name) + ">, begin=" + std::to_string(begin_) +
                ", len=" + std::to_string(static_cast<std::int64_t>(end_) - begin_) + "\n");
    out->append("Properties:\n");
    for (const auto& [kind, list] : properties_) {
        for (const auto& property : list) {
            property->PrintTo(out);
        }
    }
    out->append("Components:\n");
    for (const auto& [kind, list] : components_) {
        for (const auto& component : list) {
            component->PrintTo(out);
        }
    }
    out->append("---Component End\n");
}

Component* Component::Clone() const {
    return OrNull([this] { return new Component(*this); });
}

const char* Component::GetName() const {
    return ComponentName(kind_);
}

void Component::AddComponent(Component* component) {
    // A component that owned itself would be deleted again by its own destructor. The argument
    // must not have another owner either, since both would delete it.
    if (component == nullptr || component == this) {
        return;
    }
    std::unique_ptr<Component> owned(component);
    components_[component->GetType()].push_back(std::move(owned));
}

bool Component::AddProperty(Property* property, Value* value) {
    if (property == nullptr) {
        return false;
    }
    std::unique_ptr<Property> owned(property);
    // The move passes on ownership but leaves the raw pointer valid for AddValue below. The
    // property goes in first, so it stays in the component even when its value is refused.
    properties_[property->GetType()].push_back(std::move(owned));
    return value == nullptr || property->AddValue(value, 0);
}

Property* Component::AddIntProperty(int kind, std::int32_t number) {
    return AddValueProperty(kind, NewOrNull<IntValue>(number));
}

Property* Component::AddTextProperty(int kind, const char* text) {
    StrValue* value = NewTextValue(text, PropertyDefaultType(kind) == kValueText, 0);
    // A null value stops here, because AddValueProperty would go on and append a property without
    // one.
    return value != nullptr ? AddValueProperty(kind, value) : nullptr;
}

Property* Component::AddValueProperty(int kind, Value* value) {
    // Held outside the lambda, so the value is freed both when the property refuses it and when
    // creating the property fails.
    std::unique_ptr<Value> owned(value);
    return OrNull([&]() -> Property* {
        auto property = std::make_unique<Property>(kind);
        // Released only after AddValue has accepted the value; from then on the property owns it.
        // After a refusal the property is still appended, without a value.
        if (owned != nullptr && property->AddValue(owned.get(), 0)) {
            static_cast<void>(owned.release());
        }
        // Fetched before the move below empties the unique_ptr.
        Property* added = property.get();
        properties_[kind].push_back(std::move(property));
        return added;
    });
}

// Kind 0 is no wildcard here, unlike in FindPropertyByText and FirstProperty: it looks for a
// property stored under 0.
Property* Component::GetProperty(int kind) const {
    return FirstOf(properties_, kind);
}

Value* Component::GetPropertyValue(int kind) const {
    const Property* property = GetProperty(kind);
    return property != nullptr ? property->GetValue() : nullptr;
}

// The fallback covers three cases: no such property, a property without a value, and a first value
// that is not text.
const char* Component::GetPropertyText(int kind, const char* fallback) const {
    const StrValue* text = AsStrValue(GetPropertyValue(kind));
    return text != nullptr ? text->GetString().c_str() : fallback;
}

Property* Component::FindPropertyByText(int kind, const char* text) const {
    if (text == nullptr) {
        return nullptr;
    }
    for (const auto& [listKind, list] : properties_) {
        if (kind != 0 && listKind != kind) {
            continue;
        }
        for (const auto& property : list) {
            const StrValue* value = AsStrValue(property->GetValue());
            if (value != nullptr && value->GetString() == text) {
                return property.get();
            }
        }
    }
    return nullptr;
}

Property* Component::FindCustomProperty(const char* name, Iterator** cursor) {
    // Cleared before anything else, so the caller sees null on every path that finds nothing.
    if (cursor != nullptr) {
        *cursor = nullptr;
    }
    if (name == nullptr) {
        return nullptr;
    }
    Iterator* position = nullptr;
    // A search that runs to the end needs no cleanup, since NextProperty frees the cursor there.
    for (Property* property = FirstProperty(&position, kPropertyCustom); property != nullptr;
         property = NextProperty(&position)) {
        if (std::strcmp(property->GetName(), name) == 0) {
            if (cursor != nullptr) {
                *cursor = position;
            } else {
                // Without a caller to take the cursor over, stopping early would leak it.
                FreeIterator(&position);
            }
            return property;
        }
    }
    return nullptr;
}

Value* Component::GetCustomPropertyValue(const char* name) {
    const Property* property = FindCustomProperty(name);
    return property != nullptr ? property->GetValue() : nullptr;
}

// The cursor address must not be null, and what it points to is overwritten without being freed,
// so an earlier walk has to be finished or freed first.
Property* Component::FirstProperty(Iterator** cursor, int kind) {
    *cursor = nullptr;
    int first = kind;
    if (kind == 0) {
        first = properties_.empty() ? 0 : properties_.begin()->first;
    }
    std::size_t index = 0;
    // Settle may raise `first` to a later kind, but the index stays or becomes 0, which is why
    // element 0 is returned below.
    if (!Settle(properties_, kind, &first, &index)) {
        return nullptr;
    }
    *cursor = OrNull([&] { return new Iterator(Iterator::Over::kProperties, kind, first); });
    return *cursor != nullptr ? properties_[first][0].get() : nullptr;
}

Property* Component::NextProperty(Iterator** cursor) {
    Iterator* position = cursor != nullptr ? *cursor : nullptr;
    // A cursor over sub-components is turned away but not freed; it remains the caller's to free.
    if (position == nullptr || position->over_ != Iterator::Over::kProperties) {
        return nullptr;
    }
    // The index may now lie one past the list; Settle then moves on to the next kind or reports
    // the end.
    ++position->index_;
    if (!Settle(properties_, position->filter_, &position->kind_, &position->index_)) {
        FreeIterator(cursor);
        return nullptr;
    }
    return properties_[position->kind_][position->index_].get();
}

Component* Component::GetComponent(int kind) const {
    return FirstOf(components_, kind);
}

Component* Component::FirstComponent(Iterator** cursor, int kind) {
    *cursor = nullptr;
    int first = kind;
    if (kind == 0) {
        first = components_.empty() ? 0 : components_.begin()->first;
    }
    std::size_t index = 0;
    if (!Settle(components_, kind, &first, &index)) {
        return nullptr;
    }
    *cursor = OrNull([&] { return new Iterator(Iterator::Over::kComponents, kind, first); });
    return *cursor != nullptr ? components_[first][0].get() : nullptr;
}

Component* Component::NextComponent(Iterator** cursor) {
    Iterator* position = cursor != nullptr ? *cursor : nullptr;
    if (position == nullptr || position->over_ != Iterator::Over::kComponents) {
        return nullptr;
    }
    ++position->index_;
    if (!Settle(components_, position->filter_, &position->kind_, &position->index_)) {
        FreeIterator(cursor);
        return nullptr;
    }
    return components_[position->kind_][position->index_].get();
}

// Counts direct children of exactly this kind; deeper levels are not searched and 0 is no
// wildcard.
int Component::CountComponents(int kind) const {
    const auto found = components_.find(kind);
    return found == components_.end() ? 0 : static_cast<int>(found->second.size());
}

Value* Component::GetSubcomponentPropertyValue(int componentKind, int propertyKind) const {
    const Component* component = GetComponent(componentKind);
    return component != nullptr ? component->GetPropertyValue(propertyKind) : nullptr;
}

// Pointers to the removed properties become invalid, but a cursor on this kind stays usable, as
// Settle looks its position up afresh.
void Component::RemoveProperties(int kind) {
    properties_.erase(kind);
}

Property* Component::RemovePropertyAt(Iterator** cursor) {
    Iterator* position = cursor != nullptr ? *cursor : nullptr;
    if (position == nullptr || position->over_ != Iterator::Over::kProperties) {
        return nullptr;
    }
    const auto found = properties_.find(position->kind_);
    if (found != properties_.end() && position->index_ < found->second.size()) {
        // Erasing shifts the followers down, so the unchanged index already names the next
        // property: removing "a" at 0 from "a", "b", "c" leaves "b" at 0. Calling NextProperty
        // before handling the returned one would skip it.
        found->second.erase(found->second.begin() + static_cast<std::ptrdiff_t>(position->index_));
        if (found->second.empty()) {
            properties_.erase(found);
        }
    }
    if (!Settle(properties_, position->filter_, &position->kind_, &position->index_)) {
        FreeIterator(cursor);
        return nullptr;
    }
    return properties_[position->kind_][position->index_].get();
}

void Component::RemoveComponents(int kind) {
    components_.erase(kind);
}

Component* Component::RemoveComponentAt(Iterator** cursor) {
    Iterator* position = cursor != nullptr ? *cursor : nullptr;
    if (position == nullptr || position->over_ != Iterator::Over::kComponents) {
        return nullptr;
    }
    const auto found = components_.find(position->kind_);
    if (found != components_.end() && position->index_ < found->second.size()) {
        // Deletes the whole sub-tree and, as with properties, leaves the index on the successor.
        found->second.erase(found->second.begin() + static_cast<std::ptrdiff_t>(position->index_));
        if (found->second.empty()) {
            components_.erase(found);
        }
    }
    if (!Settle(components_, position->filter_, &position->kind_, &position->index_)) {
        FreeIterator(cursor);
        return nullptr;
    }
    return components_[position->kind_][position->index_].get();
}

Component* Component::DetachComponent(int kind) {
    const auto found = components_.find(kind);
    if (found == components_.end() || found->second.empty()) {
        return nullptr;
    }
    // release() leaves a null entry behind, which the next line must erase, since other methods
    // dereference entries unchecked. A cursor further on in this kind then names a later component
    // than before.
    Component* detached = found->second.front().release();
    found->second.erase(found->second.begin());
    if (found->second.empty()) {
        components_.erase(found);
    }
    return detached;
}

void Component::CopyPropertiesTo(Component* target, int kind) const {
    if (target == nullptr) {
        return;
    }
    // Cloned first and appended after, so that copying a component onto itself ends.
    std::vector<std::unique_ptr<Property>> clones;
    for (const auto& [listKind, list] : properties_) {
        if (kind != 0 && listKind != kind) {
            continue;
        }
        for (const auto& property : list) {
            std::unique_ptr<Property> clone(property->Clone());
            if (clone == nullptr) {
                // Returning before the append loop leaves the target unchanged; the vector frees
                // the clones made so far.
                return;
            }
            clones.push_back(std::move(clone));
        }
    }
    for (auto& clone : clones) {
        target->AddProperty(clone.release());
    }
}

void Component::SetTextRange(std::int32_t begin, std::int32_t end) {
    begin_ = begin;
    end_ = end;
}

void Component::FreeIterator(Iterator** cursor) {
    if (cursor == nullptr) {
        return;
    }
    // Accepts a null cursor too; the object is deleted on leaving the function, after the caller's
    // pointer has been cleared.
    std::unique_ptr<Iterator> freed(*cursor);
    *cursor = nullptr;
}

}  // namespace sorvan::Calendar
