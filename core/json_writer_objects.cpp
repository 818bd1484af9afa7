// Object writing (TJSONSerializer, exceptions, instance names) and name/value JSON objects.
#include <cstring>

#include "core/json_writer.h"

namespace tarkun {

namespace {

// Only a text argument of exactly one character counts as a marker. So a name or value given as
// the text "[", "{", "]" or "}" is read as structure, never as data.
bool IsMarker(const TFormatArg& a, char c) {
  return a.kind == TFormatArg::kText && a.text.size() == 1 && a.text[0] == c;
}

// The property name of the object form, with one space after the colon when human-readable.
void AddObjectPropName(TTextWriter& w, std::string_view name,
                       TTextWriterWriteObjectOptions options) {
  // In human-readable form each name starts on a new, indented line and is followed by one space.
  // Otherwise the name is written straight after the previous member.
  const bool human = options.Has(woHumanReadable);
  if (human) w.AddCRAndIndent();
  w.AddPropName(name);
  if (human) w.Add(' ');
}

// Writes the members in the order ClassName, Address, Message. Message is always last and written
// without a comma, so no trailing comma has to be cancelled here, unlike in WriteJSON.
void WriteExceptionObject(TTextWriter& w, const std::exception& e,
                          TTextWriterWriteObjectOptions options) {
  const bool human = options.Has(woHumanReadable);
  w.Add('{');
  // The level is raised so that AddCRAndIndent indents the members one step deeper. It is lowered
  // again before the closing brace so that "}" lines up with the line that opened the object.
  if (human) w.HumanReadableLevel()++;
  if (options.Has(woStoreClassName)) {
    AddObjectPropName(w, "ClassName", options);
    w.AddJSONString(ClassNameOf(typeid(e)));
    w.Add(',');
  }
  if (options.Has(woStorePointer)) {
    // no raise location is recorded, so the address is the object's own
    AddObjectPropName(w, "Address", options);
    w.Add('"');
    w.AddPointer(reinterpret_cast<uintptr_t>(&e));
    w.Add('"', ',');
  }
  AddObjectPropName(w, "Message", options);
  w.AddJSONString(e.what());
  if (human) {
    w.HumanReadableLevel()--;
    w.AddCRAndIndent();
  }
  w.Add('}');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TJSONSerializable

RawUTF8 TJSONSerializable::ClassName() const { return ClassNameOf(typeid(*this)); }

void TJSONSerializable::WriteJSON(TJSONSerializer& writer,
                                  TTextWriterWriteObjectOptions options) const {
  const bool human = options.Has(woHumanReadable);
  writer.Add('{');
  if (human) writer.HumanReadableLevel()++;
  if (options.Has(woStoreClassName)) {
    AddObjectPropName(writer, "ClassName", options);
    writer.AddJSONString(ClassName());
    writer.Add(',');
  }
  // Each optional member ends with its own comma. ORM records never get an Address member, even
  // when woStorePointer is set.
  if (options.Has(woStorePointer) && !IsORMRecord()) {
    AddObjectPropName(writer, "Address", options);
    writer.Add('"');
    writer.AddPointer(reinterpret_cast<uintptr_t>(this));
    writer.Add('"', ',');
  }
  WriteJSONProperties(writer, options);
  // Removes the comma left by the last member, whether that member came from WriteJSONProperties
  // or from ClassName/Address.
  writer.CancelLastComma();
  if (human) {
    writer.HumanReadableLevel()--;
    writer.AddCRAndIndent();
  }
  writer.Add('}');
}

// ---------------------------------------------------------------------------------------------
// TTextWriter object operations

void TTextWriter::AddInstanceName(const TJSONSerializable* instance, char sep) {
  // Writes a quoted "ClassName(address)", or "void(address)" for a null instance. The separator,
  // when nonzero, goes after the closing quote.
  Add('"');
  if (instance)
    AddString(instance->ClassName());
  else
    AddNoJSONEscape("void", 4);
  Add('(');
  AddPointer(reinterpret_cast<uintptr_t>(instance));
  Add(')', '"');
  if (sep) Add(sep);
}

// Same text as AddInstanceName but without quotes, so the result is not a JSON string.
void TTextWriter::AddInstancePointer(const TJSONSerializable* instance, char sep) {
  if (instance)
    AddString(instance->ClassName());
  else
    AddNoJSONEscape("void", 4);
  Add('(');
  AddPointer(reinterpret_cast<uintptr_t>(instance));
  Add(')');
  if (sep) Add(sep);
}

void TTextWriter::WriteObject(const TJSONSerializable* value,
                              TTextWriterWriteObjectOptions options) {
  // Plain text writers delegate to a serializer sharing this output.
  if (!options.Has(woHumanReadable)) fHumanReadableLevel = 0;
  if (!value) {
    AddNull();
    return;
  }
  // The internal writer is cast to TJSONSerializer. It takes this writer's level and custom
  // options, plus twoStreamIsOwned, writes the object, and its text is then appended here
  // unescaped.
  TJSONSerializer& w = static_cast<TJSONSerializer&>(InternalJSONWriter());
  w.HumanReadableLevel() = fHumanReadableLevel;
  w.CustomOptions() = fCustomOptions;
  w.CustomOptions().Include(twoStreamIsOwned);
  w.WriteObject(value, options);
  AddString(w.Text());
}

void TTextWriter::WriteObject(const std::exception& value, TTextWriterWriteObjectOptions options) {
  if (!options.Has(woHumanReadable)) fHumanReadableLevel = 0;
  const bool fullExpand = options.Has(woFullExpand);
  // With woFullExpand the output becomes {"Class(address)":{...}}. The outer braces and key are
  // written here, and the inner object by WriteExceptionObject.
  if (fullExpand) {
    Add('{');
    Add('"');
    AddString(ClassNameOf(typeid(value)));
    Add('(');
    AddPointer(reinterpret_cast<uintptr_t>(&value));
    Add(')', '"');
    Add(':');
  }
  WriteExceptionObject(*this, value, options);
  if (fullExpand) Add('}');
}

void TTextWriter::WriteObjectAsString(const TJSONSerializable* value,
                                      TTextWriterWriteObjectOptions options) {
  TTextWriter& w = InternalJSONWriter();
  w.WriteObject(value, options);
  // The object's JSON is appended as one escaped JSON string rather than as nested JSON.
  AddJSONString(w.Text());
}

// ---------------------------------------------------------------------------------------------
// TJSONSerializer

void TJSONSerializer::AddInstancePointer(const TJSONSerializable* instance, char sep) {
  TTextWriter::AddInstancePointer(instance, sep);
}

void TJSONSerializer::WriteObject(const TJSONSerializable* value,
                                  TTextWriterWriteObjectOptions options) {
  // A negative level is reset as well, even when human-readable output is requested.
  if (!options.Has(woHumanReadable) || fHumanReadableLevel < 0) fHumanReadableLevel = 0;
  if (!value) {
    AddNull();
    return;
  }
  const bool fullExpand = options.Has(woFullExpand);
  if (fullExpand) {
    Add('{');
    AddInstanceName(value, ':');
  }
  value->WriteJSON(*this, options);
  if (fullExpand) Add('}');
}

bool TJSONSerializer::BeginProperty(const TJSONSerializable& instance, std::string_view name,
                                    TTextWriterWriteObjectOptions options) {
  // When a handler is set and returns true, nothing is written here. The false result tells the
  // caller to skip its own value for this property.
  if (fOnWriteObject && fOnWriteObject(*this, instance, name, options)) return false;
  AddObjectPropName(*this, name, options);
  return true;
}

void TJSONSerializer::AddDateTimeValue(TDateTime value, TTextWriterWriteObjectOptions options) {
  if (options.Has(woDateTimeWithMagic))
    AddNoJSONEscape(JSON_SQLDATE_MAGIC_QUOTE.data(), JSON_SQLDATE_MAGIC_QUOTE.size());
  else
    Add('"');
  AddDateTime(value, false);
  // The Z suffix is added only for a nonzero date-time. The opening quote is either a plain quote
  // or JSON_SQLDATE_MAGIC_QUOTE.
  if (options.Has(woDateTimeWithZSuffix) && value != 0) Add('Z');
  Add('"');
}

// ---------------------------------------------------------------------------------------------
// Name/value objects

void TTextWriter::WriteNameValue(const TFormatArg*& arg, const TFormatArg* end, bool inArray) {
  // Writes the items of one object (name/value pairs) or array (values) up to its closing
  // marker; the opening character is already written.
  bool first = true;
  // `arg` is advanced by reference, so after a nested call the caller resumes just past the nested
  // closing marker. Example: {"a","[",1,2,"]","b",3} gives {"a":[1,2],"b":3}. If the closing
  // marker is missing, the loop stops at `end` and the caller still adds the closing character.
  const char closing = inArray ? ']' : '}';
  while (arg < end) {
    if (IsMarker(*arg, closing)) {
      arg++;
      break;
    }
    // Every item except the first is preceded by a comma. This covers nested objects and arrays
    // too, since each recursion starts with `first` set to true.
    if (!first) Add(',');
    first = false;
    if (!inArray) {
      // the name, always as a JSON string
      const TFormatArg& name = *arg++;
      Add('"');
      // Text and class names are escaped as they are, and a char as its single byte. Any other
      // kind is formatted with twJSONEscape, so the number 5 as a name becomes "5".
      switch (name.kind) {
        case TFormatArg::kText:
        case TFormatArg::kClassName:
          AddJSONEscape(name.text.data(), name.text.size());
          break;
        case TFormatArg::kChar:
          AddJSONEscape(&name.c, 1);
          break;
        default:
          AddFormatArg(name, twJSONEscape);
          break;
      }
      Add('"', ':');
      // With an odd count the last name gets null, so {"a"} becomes {"a":null}.
      if (arg >= end) {
        AddNull();  // a name without its value
        break;
      }
    }
    const TFormatArg& value = *arg++;
    if (IsMarker(value, '[')) {
      Add('[');
      WriteNameValue(arg, end, true);
      Add(']');
      continue;
    }
    if (IsMarker(value, '{')) {
      Add('{');
      WriteNameValue(arg, end, false);
      Add('}');
      continue;
    }
    // Anything that is not an opening marker is written as a JSON value through AddFormatArgJSON.
    AddFormatArgJSON(value);
  }
}

void TTextWriter::AddJSONEscape(std::initializer_list<TFormatArg> nameValuePairs) {
  const TFormatArg* arg = nameValuePairs.begin();
  Add('{');
  WriteNameValue(arg, nameValuePairs.end(), false);
  Add('}');
}

RawUTF8 JSONEncode(std::initializer_list<TFormatArg> nameValuePairs) {
  // An empty list gives "{}" without creating a writer.
  if (nameValuePairs.size() == 0) return "{}";
  TTextWriter w(4096);
  w.AddJSONEscape(nameValuePairs);
  return w.Text();
}

// ---------------------------------------------------------------------------------------------
// Objects to text

RawUTF8 ObjectToJSON(const TJSONSerializable* value, TTextWriterWriteObjectOptions options) {
  // A null object gives the text "null" directly. Otherwise the serializer is forced to standard
  // JSON before writing.
  if (!value) return "null";
  TJSONSerializer w(4096);
  w.CustomOptions().Include(twoForceJSONStandard);
  w.WriteObject(value, options);
  return w.Text();
}

RawUTF8 ObjectToJSONDebug(const std::exception& value, TTextWriterWriteObjectOptions options) {
  TJSONSerializer w(4096);
  w.CustomOptions().Include(twoForceJSONStandard);
  // An exception not derived from EQorException becomes {"ClassName":"message"}, and `options` is
  // ignored. Only an EQorException goes through WriteObject with the given options.
  if (!dynamic_cast<const EQorException*>(&value)) {
    w.Add('{');
    w.AddJSONString(ClassNameOf(typeid(value)));
    w.Add(':');
    w.AddJSONString(value.what());
    w.Add('}');
  } else {
    w.WriteObject(value, options);
  }
  return w.Text();
}

RawUTF8 ObjectToJSONDebug(const TJSONSerializable* value, TTextWriterWriteObjectOptions options) {
  // Gives exactly the same result as ObjectToJSON for the same arguments.
  return ObjectToJSON(value, options);
}

}  // namespace tarkun
