// The management-plane and option definitions are in the process-wide pool
// of a program that links kelto_protos as the agent does and names none of
// their classes: nothing but the link may be needed to register them.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Checks that the generated descriptor pool holds ten definition files and the nine option
// extensions they declare, although no generated header of theirs is included. One test finds each
// file by name and compares its package, syntax, imports, counts and services with a table, using
// CountMessages() and CountEnums() to walk the nested types. The other finds each extension by the
// message it extends and its number. The tables are exact, so a changed definition needs a changed
// row.
const DescriptorPool& Pool() {
  return *DescriptorPool::generated_pool();
}

// Messages of d and below, map entries excluded.
int CountMessages(const Descriptor* d) {
  // A map field makes the compiler add a nested entry message that the .proto text does not show.
  // Leaving it out keeps the count equal to the messages written in the file, and an entry has no
  // nested messages that could be missed.
  if (d->options().map_entry()) return 0;
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Adds the enums declared directly in d to those of its nested messages at every depth. Map
// entries need no exclusion here, because they declare no enums.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

TEST(DefinitionsRegistry, FilesWithTheirPackagesImportsAndCounts) {
  // Expected content of one file. The enums and messages include nested ones, but extensions
  // counts only those declared at file level.
  struct Case {
    std::string file;
    std::string package;
    FileDescriptor::Syntax syntax;
    std::vector<std::string> imports;
    int enums;
    int messages;
    int extensions;
    std::vector<std::string> services;
  };
  const std::vector<Case> cases = {
      {"audit/v1/options/options.proto",
       "com.kelto.audit.v1.options",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/descriptor.proto"},
       0,
       3,
       2,
       {}},
      {"common/v1/options/options.proto",
       "com.kelto.common.v1.options",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/descriptor.proto", "google/protobuf/duration.proto"},
       0,
       0,
       1,
       {}},
      {"options/options.proto",
       "protoc.gen.jsonschema",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/descriptor.proto"},
       1,
       4,
       4,
       {}},
      {"buf/validate/validate.proto",
       "buf.validate",
       FileDescriptor::SYNTAX_PROTO2,
       {"google/protobuf/descriptor.proto"},
       0,
       5,
       2,
       {}},
      {"api/v1/statisticsapi/api.proto",
       "com.kelto.api.v1.statistics",
       FileDescriptor::SYNTAX_PROTO3,
       {"audit/v1/options/options.proto", "google/protobuf/timestamp.proto", "google/protobuf/duration.proto"},
       16,
       56,
       0,
       {"com.kelto.api.v1.statistics.API"}},
      {"api/v1/sessionapi/api.proto",
       "com.kelto.api.v1.session",
       FileDescriptor::SYNTAX_PROTO3,
       {"audit/v1/options/options.proto"},
       0,
       34,
       0,
       {"com.kelto.api.v1.session.API"}},
      {"api/v1/clusterapi/api.proto",
       "com.kelto.api.v1.cluster",
       FileDescriptor::SYNTAX_PROTO3,
       {"audit/v1/options/options.proto", "buf/validate/validate.proto", "common/v1/options/options.proto",
        "google/protobuf/duration.proto", "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto"},
       4,
       34,
       0,
       {"com.kelto.api.v1.cluster.API"}},
      {"private/events/api/v1/statusapi/api.proto",
       "com.kelto.private.events.api.v1.status",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/timestamp.proto", "google/protobuf/duration.proto"},
       4,
       35,
       0,
       {"com.kelto.private.events.api.v1.status.API"}},
      {"private/signer/api/v1/clusterapi/api.proto",
       "com.kelto.private.signer.api.v1.cluster",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/timestamp.proto"},
       0,
       7,
       0,
       {}},
      {"proto/schema/schema.proto",
       "proto.schema",
       FileDescriptor::SYNTAX_PROTO3,
       {"google/protobuf/struct.proto", "options/options.proto"},
       2,
       54,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = Pool().FindFileByName(c.file);
    // A missing file ends the whole test, so the files after it in the table are not looked at.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->syntax(), c.syntax);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Vectors are compared, so the order of the import statements counts, not just which ones
    // there are.
    EXPECT_EQ(imports, c.imports);
    // enums starts with the file-level enums and messages with zero, because CountMessages()
    // counts the message it is given, while CountEnums() counts only what is declared inside it.
    int enums = file->enum_type_count(), messages = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages += CountMessages(file->message_type(i));
      enums += CountEnums(file->message_type(i));
    }
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(file->extension_count(), c.extensions);
    std::vector<std::string> services;
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->full_name());
    EXPECT_EQ(services, c.services);
    // Every type of the file is found by its full name, as reflection and Any
    // unpacking look it up.
    for (int i = 0; i < file->message_type_count(); ++i) {
      // The pointers must be equal: the lookup has to lead to the very descriptor the file holds,
      // not to one of the same shape. The loop covers the top-level messages.
      EXPECT_EQ(Pool().FindMessageTypeByName(file->message_type(i)->full_name()), file->message_type(i));
    }
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_EQ(Pool().FindFileContainingSymbol(file->service(i)->full_name()), file);
    }
  }
}

// The extensions are resolved by number on the option messages they extend,
// which is how a parsed descriptor's options yield typed values.
TEST(DefinitionsRegistry, ExtensionsByNumber) {
  // An extension number is unique only for the message it extends, so the key is the pair. 53051
  // is kelto_audit_options on MethodOptions and audit_exempt on FieldOptions.
  struct Case {
    std::string extendee;
    int number;
    std::string full_name;
  };
  const std::vector<Case> cases = {
      {"google.protobuf.MethodOptions", 53051, "com.kelto.audit.v1.options.kelto_audit_options"},
      {"google.protobuf.FieldOptions", 53051, "com.kelto.audit.v1.options.audit_exempt"},
      {"google.protobuf.MethodOptions", 53052, "com.kelto.common.v1.options.method_timeout"},
      {"google.protobuf.FieldOptions", 1125, "protoc.gen.jsonschema.field_options"},
      {"google.protobuf.FileOptions", 1126, "protoc.gen.jsonschema.file_options"},
      {"google.protobuf.MessageOptions", 1127, "protoc.gen.jsonschema.message_options"},
      {"google.protobuf.EnumOptions", 1128, "protoc.gen.jsonschema.enum_options"},
      {"google.protobuf.FieldOptions", 1159, "buf.validate.field"},
      {"google.protobuf.MessageOptions", 1159, "buf.validate.message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    // The extendee is taken from the same pool as the extensions, because the lookup by number
    // goes by descriptor pointer. The same message from another pool would not match.
    const Descriptor* extendee = Pool().FindMessageTypeByName(c.extendee);
    ASSERT_NE(extendee, nullptr);
    const auto* ext = Pool().FindExtensionByNumber(extendee, c.number);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), c.full_name);
  }
}

}  // namespace
