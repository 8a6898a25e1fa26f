// A calendar component (VCALENDAR, VEVENT, VALARM, ...): properties and sub-components, each
// ordered by kind and within a kind by insertion. A component owns everything it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/calendar/obj.h"
#include "lib/calendar/property.h"

namespace sorvan::Calendar {

class Component;

using PropertyList = std::vector<std::unique_ptr<Property>>;
using PropertyMap = std::map<int, PropertyList>;
using ComponentList = std::vector<std::unique_ptr<Component>>;
using ComponentMap = std::map<int, ComponentList>;

// The cursor of an iteration over a component's properties or sub-components. The First...
// operations create it on the heap and the Next... operations free it at the end (clearing the
// caller's pointer); a caller that stops early frees it with Component::FreeIterator. It holds a
// position, not a pointer into the containers, so adding to the component while iterating is
// safe.
class Iterator {
private:
    friend class Component;

    enum class Over { kProperties, kComponents };

    Iterator(Over over, int filter, int kind) : over_(over), filter_(filter), kind_(kind) {}

    Over over_;
    int filter_;  // 0: every kind
    int kind_;
    std::size_t index_ = 0;
};

class Component : public Obj {
public:
    explicit Component(int kind);
    ~Component() override;
    Component& operator=(const Component&) = delete;

    int GetType() const override;
    void PrintTo(std::string* out) const override;
    // The BEGIN line, the properties, the sub-components and the END line, through one 4096-byte
    // buffered writer for the whole sub-tree, flushed at the end; the text range becomes the
    // stream positions around the text. 0, or the first failure (-1): the END line is still
    // written, nothing is taken back. `context` is not used.
    int Write(Stream* stream, const char* context) override;
    // A copy with clones of every property and sub-component, offsets 0; null when memory is
    // exhausted.
    virtual Component* Clone() const;
    virtual const char* GetName() const;

    // Appends a sub-component (owned from now on) after those of its kind; null is ignored.
    void AddComponent(Component* component);
    // Appends the property (owned from now on; null is ignored) and, with a value, adds it with
    // the property's AddValue (flags 0). False when the value was refused: it stays the caller's.
    bool AddProperty(Property* property, Value* value = nullptr);
    // Create, append and return a property of the kind holding an INTEGER, the text as it is
    // (TEXT when the kind's default type is TEXT, relaxed text otherwise), or the value (owned
    // in any case: a value the property refuses is deleted). Null when memory is exhausted.
    Property* AddIntProperty(int kind, std::int32_t number);
    Property* AddTextProperty(int kind, const char* text);
    Property* AddValueProperty(int kind, Value* value);

    // The first property of the kind, its first value, and that value's text when it holds text
    // (else `fallback`).
    Property* GetProperty(int kind) const;
    Value* GetPropertyValue(int kind) const;
    const char* GetPropertyText(int kind, const char* fallback) const;
    // The first property of the kind (0: any) whose first value holds exactly this text.
    Property* FindPropertyByText(int kind, const char* text) const;
    // The first CUSTOM property of this name (compared exactly). With `cursor`, the caller gets
    // the iteration over CUSTOM properties positioned there (null when none is found).
    Property* FindCustomProperty(const char* name, Iterator** cursor = nullptr);
    Value* GetCustomPropertyValue(const char* name);
    // Iteration over the properties of a kind (0: every kind). First... returns null and creates
    // no cursor when there is none.
    Property* FirstProperty(Iterator** cursor, int kind);
    Property* NextProperty(Iterator** cursor);

    Component* GetComponent(int kind) const;
    Component* FirstComponent(Iterator** cursor, int kind);
    Component* NextComponent(Iterator** cursor);
    int CountComponents(int kind) const;
    // The first value of the first property of a kind in the first sub-component of a kind.
    Value* GetSubcomponentPropertyValue(int componentKind, int propertyKind) const;

    void RemoveProperties(int kind);
    // Deletes the property at the cursor and returns the next one (null, cursor freed, at the end).
    Property* RemovePropertyAt(Iterator** cursor);
    void RemoveComponents(int kind);
    Component* RemoveComponentAt(Iterator** cursor);
    // Takes the first sub-component of the kind out and hands it to the caller, or null.
    Component* DetachComponent(int kind);
    // Appends clones of this component's properties of the kind (0: every kind) to the target.
    void CopyPropertiesTo(Component* target, int kind) const;

    // Byte positions of the component's first and last line in the text last read or written.
    void SetTextRange(std::int32_t begin, std::int32_t end);
    std::int32_t GetTextBegin() const { return begin_; }
    std::int32_t GetTextEnd() const { return end_; }

    const PropertyMap& GetProperties() const { return properties_; }
    const ComponentMap& GetComponents() const { return components_; }

    // Frees the cursor of an abandoned iteration and clears the caller's pointer.
    static void FreeIterator(Iterator** cursor);

protected:
    // Everything cloned; throws std::bad_alloc when memory is exhausted.
    Component(const Component& other);

private:
    std::uint8_t kind_;
    std::int32_t begin_ = 0;
    std::int32_t end_ = 0;
    PropertyMap properties_;
    ComponentMap components_;
};

}  // namespace sorvan::Calendar
