// Name patterns of the management plane's validators, compiled (RE2) on
// first use. Each is anchored with "^" and "$" and must match the whole
// text: use re2::RE2::PartialMatch, under which RE2's "$" matches only at the
// very end (never before a final line feed) and "\s" is [\t\n\f\r ].
#pragma once

namespace re2 {
class RE2;
}

namespace kelto::validations {

// An identifier: a letter or "_", then letters, digits and "_".
const re2::RE2& JWTCustomizationTemplatePattern();
// An absolute URI without fragment: a scheme, ":", then characters that are
// neither "#" nor white space.
const re2::RE2& OAuthResourcePattern();
// Lower-case letters, digits and "-".
const re2::RE2& OrgIDPattern();
// A lower-case letter, optionally followed by lower-case letters, digits and
// "-" ending in a letter or digit.
const re2::RE2& ScannerNamePattern();

}  // namespace kelto::validations
