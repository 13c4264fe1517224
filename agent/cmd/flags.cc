/*
 * Turns command-line arguments into typed flag values held as JSON, and prints flags back as help
 * text. Parse walks the arguments and hands each flag to ParseLong or ParseShorts, which find it,
 * decide where its text comes from and pass that to Set. Set converts the text by the flag's type
 * and marks the flag changed. Names are stored already normalised, so Lookup normalises only the
 * name asked for. Parsing stops at the first error, and flags set before it keep their new values.
 * The changed mark outlives a Parse call, so a second call appends to lists given earlier.
 */
#include "agent/cmd/flags.h"

#include <algorithm>

#include "common/core/format.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;

// Gives the word after the flag's name in the help line. Booleans get none, as they take no
// separate value, and Usages then leaves out the space too.
std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::kString:
      return "string";
    case FlagType::kStringList:
      return "strings";
    case FlagType::kBool:
      return "";
    case FlagType::kDuration:
      return "duration";
  }
  return "";
}

// Writes a list in the form SplitCSV reads back, except that a single empty text comes out as the
// empty text, which reads as no items. Each item must be a string, or get_ref throws.
std::string JoinCSV(const json& list) {
  std::string out;
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ',';
    first = false;
    const std::string& s = v.get_ref<const std::string&>();
    // A comma would split the item in two when read back, and SplitCSV rejects a bare quote inside
    // an unquoted field.
    bool quote =
        s.find_first_of(",\"\r\n") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.front() == '\t'));
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// The JSON kind has to match the flag type. Add does not check this, so a text flag registered
// with a number as its default throws only here.
std::string ValueAsText(FlagType type, const json& v) {
  switch (type) {
    case FlagType::kString:
      return v.get<std::string>();
    case FlagType::kStringList:
      return "[" + JoinCSV(v) + "]";
    case FlagType::kBool:
      return v.get<bool>() ? "true" : "false";
    case FlagType::kDuration:
      return core::FormatDuration(core::Duration(v.get<int64_t>()));
  }
  return "";
}

// Tells Usages when to leave out the default note. It looks at default_value and not at value, so
// parsing does not change the help text.
bool IsZeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::kString:
      return f.default_value.get_ref<const std::string&>().empty();
    case FlagType::kStringList:
      return f.default_value.empty();
    case FlagType::kBool:
      return !f.default_value.get<bool>();
    case FlagType::kDuration:
      return f.default_value.get<int64_t>() == 0;
  }
  return true;
}

}  // namespace

// Each turn of the loop starts at the beginning of a field, and only a quote in that place opens a
// quoted field. Blanks are kept. After an error *out may hold the fields read so far, so use it
// only on success.
xerrors::Error SplitCSV(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  if (text.empty()) return {};
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          // A doubled quote stands for one literal quote and the field goes on; a single one
          // closes it.
          if (i < text.size() && text[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        field += c;
      }
      // Only a comma or the end may follow the closing quote: "a"b stops with i at 3 and reports
      // column 4.
      if (!closed || (i < text.size() && text[i] != ',')) {
        return xerrors::Newf("parse error on line 1, column %d: extraneous or missing \" in quoted-field", i + 1);
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') {
          return xerrors::Newf("parse error on line 1, column %d: bare \" in non-quoted-field", i + 1);
        }
        field += text[i++];
      }
    }
    out->push_back(std::move(field));
    if (i >= text.size()) break;
    ++i;  // the comma
    if (i == text.size()) {
      out->emplace_back();
      break;
    }
  }
  return {};
}

std::string Flag::DefaultText() const {
  return ValueAsText(type, default_value);
}
std::string Flag::ValueText() const {
  return ValueAsText(type, value);
}

// Names and shorthands should be unique: of two flags with one name Lookup finds the first, while
// ParseShorts takes the last of two with one shorthand. The returned pointer stays valid because a
// deque does not move its elements when it grows at the end.
Flag* FlagSet::Add(std::string name, FlagType type, json default_value, std::string usage, bool hidden,
                   char shorthand) {
  Flag& f = flags_.emplace_back();
  f.name = normalizer_ ? normalizer_(name) : std::move(name);
  f.type = type;
  f.default_value = std::move(default_value);
  f.value = f.default_value;
  f.usage = std::move(usage);
  f.hidden = hidden;
  f.shorthand = shorthand;
  return &f;
}

// The normaliser must map its own results to themselves, because a stored name passes through it
// again when someone looks the flag up by that name.
void FlagSet::SetNormalizer(Normalizer n) {
  normalizer_ = std::move(n);
  for (Flag& f : flags_) f.name = Normalize(f.name);
}

std::string FlagSet::Normalize(std::string_view name) const {
  return normalizer_ ? normalizer_(name) : std::string(name);
}

Flag* FlagSet::Lookup(std::string_view name) {
  std::string n = Normalize(name);
  for (Flag& f : flags_) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The search changes nothing in the set, so both overloads can share it.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  return out;
}

// Each case converts before it stores, so a text that fails leaves value and changed as they were.
xerrors::Error FlagSet::Set(Flag* f, std::string_view text) {
  switch (f->type) {
    case FlagType::kString:
      f->value = std::string(text);
      break;
    case FlagType::kBool: {
      auto b = ParseBool(text);
      if (!b) return xerrors::Newf("strconv.ParseBool: parsing %q: invalid syntax", text);
      f->value = *b;
      break;
    }
    case FlagType::kDuration: {
      std::string why;
      auto d = core::ParseDuration(text, &why);
      if (!d) return xerrors::New(why);
      f->value = static_cast<int64_t>(d->count());
      break;
    }
    case FlagType::kStringList: {
      std::vector<std::string> parts;
      if (auto err = SplitCSV(text, &parts)) return err;
      // With the default [dflt], "a,b" gives [a,b] and a later "c" gives [a,b,c]. An empty text on
      // the first set leaves an empty list that still counts as changed.
      if (!f->changed) f->value = json::array();
      for (auto& p : parts) f->value.push_back(std::move(p));
      break;
    }
  }
  f->changed = true;
  return {};
}

xerrors::Error FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* positional) {
  auto it = args.begin();
  while (it != args.end()) {
    const std::string& s = *it++;
    // A lone "-" and the empty text are too short to be flags and count as positional.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // The iterator already stands past the "--", so what follows is copied unread, even texts
        // that begin with a dash.
        positional->insert(positional->end(), it, args.end());
        return {};
      }
      // The iterator goes by address because a flag may use up the next argument as its value; the
      // loop then resumes after it.
      if (auto err = ParseLong(s, &it, args.end())) return err;
    } else {
      if (auto err = ParseShorts(s, &it, args.end())) return err;
    }
  }
  return {};
}

namespace {
std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand) return core::Sprintf("-%s, --%s", std::string(1, f.shorthand), f.name);
  return "--" + f.name;
}
xerrors::Error InvalidArgument(const Flag& f, std::string_view value, const xerrors::Error& err) {
  return xerrors::Newf("invalid argument %q for %q flag: %s", value, FlagDisplayName(f), err.Message());
}
}  // namespace

xerrors::Error FlagSet::ParseLong(std::string_view arg, std::vector<std::string>::const_iterator* next,
                                  std::vector<std::string>::const_iterator end) {
  std::string_view name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return xerrors::Newf("bad flag syntax: %s", arg);
  }
  // The optional keeps "--name=", an explicit empty value, apart from "--name", which makes a
  // non-boolean flag take the next argument.
  std::optional<std::string_view> value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (!f) return xerrors::Newf("unknown flag: --%s", name);
  std::string text;
  if (value) {
    text = std::string(*value);
  } else if (f->type == FlagType::kBool) {
    text = "true";
  } else if (*next != end) {
    // The next argument is taken whatever it looks like, so "--str --bool" sets str to "--bool".
    text = **next;
    ++*next;
  } else {
    return xerrors::Newf("flag needs an argument: %s", arg);
  }
  if (auto err = Set(f, text)) return InvalidArgument(*f, text, err);
  return {};
}

// Works through a cluster letter by letter. Only a boolean without "=" leaves a rest to go on
// with; otherwise rest stays empty and the loop ends. With a boolean b and a text flag s, "-bsfoo"
// sets b and then s to "foo".
xerrors::Error FlagSet::ParseShorts(std::string_view arg, std::vector<std::string>::const_iterator* next,
                                    std::vector<std::string>::const_iterator end) {
  std::string_view shorts = arg.substr(1);
  while (!shorts.empty()) {
    char c = shorts[0];
    Flag* f = nullptr;
    for (Flag& cand : flags_) {
      // Flags without a shorthand hold 0, which must not match a NUL character in the argument.
      if (cand.shorthand != 0 && cand.shorthand == c) f = &cand;
    }
    if (!f) {
      return xerrors::Newf("unknown shorthand flag: '%s' in -%s", std::string(1, c), shorts);
    }
    std::string text;
    std::string_view rest;
    if (shorts.size() > 2 && shorts[1] == '=') {
      text = std::string(shorts.substr(2));
    } else if (f->type == FlagType::kBool) {
      text = "true";
      rest = shorts.substr(1);
    } else if (shorts.size() > 1) {
      text = std::string(shorts.substr(1));
    } else if (*next != end) {
      text = **next;
      ++*next;
    } else {
      return xerrors::Newf("flag needs an argument: '%s' in -%s", std::string(1, c), shorts);
    }
    if (auto err = Set(f, text)) return InvalidArgument(*f, text, err);
    shorts = rest;
  }
  return {};
}

std::string FlagSet::Usages() const {
  std::vector<const Flag*> visible;
  for (const Flag& f : flags_) {
    if (!f.hidden) visible.push_back(&f);
  }
  // Sorts pointers, so the flags themselves keep their registration order.
  std::sort(visible.begin(), visible.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, tail;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : visible) {
    Line l;
    if (f->shorthand) {
      l.head = core::Sprintf("  -%s, --%s", std::string(1, f->shorthand), f->name);
    } else {
      l.head = "      --" + f->name;
    }
    std::string type = TypeName(f->type);
    if (!type.empty()) l.head += " " + type;
    // The widest head sets the column for the usage texts, so this pass must end before a line is
    // written out.
    width = std::max(width, l.head.size());
    l.tail = f->usage;
    if (!IsZeroDefault(*f)) {
      if (f->type == FlagType::kString) {
        l.tail += " (default " + core::Quote(f->DefaultText()) + ")";
      } else {
        l.tail += " (default " + f->DefaultText() + ")";
      }
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const Line& l : lines) {
    if (!out.empty()) out += '\n';
    out += l.head;
    // Heads of 30 and 20 characters get 3 and 13 spaces, so both usage texts start at the same
    // column.
    out.append(width - l.head.size() + 3, ' ');
    out += l.tail;
  }
  return out;
}

}  // namespace kelto::cmd
