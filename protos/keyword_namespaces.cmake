# Post-processes protoc's C++ output so that package components which are C++
# keywords (com.kelto.private...) become valid namespaces: the component gets a
# trailing underscore in C++ (com::kelto::private_::...). Only namespace
# openings, closings and qualified names are touched; the wire names held in
# strings and descriptors keep the dotted package unchanged.
#
# Usage: cmake -DKEYWORDS=private -DFILES=a.pb.h|a.pb.cc|... -P keyword_namespaces.cmake
string(REPLACE "|" ";" _files "${FILES}")
string(REPLACE "|" ";" _keywords "${KEYWORDS}")
foreach(_file IN LISTS _files)
  file(READ "${_file}" _text)
  set(_orig "${_text}")
  foreach(_kw IN LISTS _keywords)
    string(REPLACE "namespace ${_kw} {" "namespace ${_kw}_ {" _text "${_text}")
    string(REPLACE "}  // namespace ${_kw}\n" "}  // namespace ${_kw}_\n" _text "${_text}")
    string(REPLACE "::${_kw}::" "::${_kw}_::" _text "${_text}")
  endforeach()
  if(NOT _text STREQUAL _orig)
    file(WRITE "${_file}" "${_text}")
  endif()
endforeach()
