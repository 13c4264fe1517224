#!/bin/sh
# check_agent_needed.sh AGENT STATIC_RUNTIME
# Fails, saying why, when the agent's start-up loads a library it should not.
# STATIC_RUNTIME is 1 when the build links the C++ runtime into the agent.
agent=$1
static_runtime=$2
needed=$(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
refuse() {  # pattern reason
  hit=$(printf '%s\n' "$needed" | grep -E "$1")
  if [ -n "$hit" ]; then
    echo "kelto-agent needs $(echo $hit): $2"
    status=1
  fi
}
refuse '^lib(grpc|gpr|protobuf|re2|absl_|upb|cares|address_sorting)' \
  "a package named the shared gRPC, protobuf or RE2; that brings back a second copy and the cost of loading it (use kelto::grpc, kelto::protobuf, kelto::re2)"
refuse '^libtss2-' \
  "the TSS is opened on first use by tsslib; a package linked PkgConfig::TSS2 instead of kelto_tsslib"
refuse '^libsystemd' \
  "libsystemd is opened when the systemd attestor connects (sdbuslib); a package linked it directly"
if [ "$static_runtime" = 1 ]; then
  refuse '^libstdc\+\+|^libgcc_s' \
    "the C++ runtime is linked into the agent (-static-libstdc++) to save loading and binding it at start"
  refuse '^libyaml-cpp' \
    "yaml-cpp comes from its static archive (kelto::yaml): a shared C++ library would need a second C++ runtime"
  refuse '^libtomlplusplus' \
    "toml++ is compiled into kelto_toml: a shared C++ library would need a second C++ runtime"
  # Two C++ runtimes in one process would be a fault: nothing the agent loads
  # may need the shared one.
  for lib in $(ldd "$agent" | awk '/=>/ {print $3}'); do
    if readelf -d "$lib" | grep -q 'NEEDED.*\[libstdc++'; then
      echo "kelto-agent loads $lib, which needs the shared libstdc++ beside the agent's own C++ runtime"
      status=1
    fi
  done
fi
exit $status
