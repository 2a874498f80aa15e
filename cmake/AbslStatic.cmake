# Abseil linked from its static archives, so the extension module needs no Abseil
# at run time.
#
# Abseil's CMake package (Debian's libabsl-dev) imports the shared libraries.
# qm_absl_static(<component>...) mirrors each requested absl::<component>, with
# everything it links, as qm_absl::<name>: STATIC IMPORTED on the .a archive that
# sits beside the .so, INTERFACE IMPORTED for the header-only targets. Only the
# archive members the module calls are linked (hash seeds, CityHash and
# LowLevelHash, raw logging); -Wl,--exclude-libs,ALL on the module keeps their
# symbols hidden.
#
# Debian's archives are built for position-independent executables, not shared
# objects: members that use local-exec thread-local storage cannot go into the
# module. Of the members we need, raw_hash_set.cc.o is the one such; it is
# replaced by third_party/absl/raw_hash_set.cc, compiled here (qm_absl_raw_hash_set),
# which matches the one Abseil version it was written against.

set(QM_ABSL_RAW_HASH_SET_VERSION 20220623)

function(qm_absl_static_mirror name)
  if(TARGET qm_absl::${name})
    return()
  endif()
  get_target_property(type absl::${name} TYPE)
  get_target_property(deps absl::${name} INTERFACE_LINK_LIBRARIES)
  set(mirrored_deps "")
  if(deps)
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^absl::(.+)$")
        set(dep_name "${CMAKE_MATCH_1}")
        qm_absl_static_mirror(${dep_name})
        list(APPEND mirrored_deps qm_absl::${dep_name})
      else()
        list(APPEND mirrored_deps "${dep}")   # -latomic and its --as-needed guards
      endif()
    endforeach()
  endif()

  if(name STREQUAL "raw_hash_set")
    if(NOT absl_VERSION VERSION_EQUAL QM_ABSL_RAW_HASH_SET_VERSION)
      message(FATAL_ERROR "QUILLMERE_STATIC_ABSL: third_party/absl/raw_hash_set.cc follows Abseil "
                          "${QM_ABSL_RAW_HASH_SET_VERSION}, found ${absl_VERSION}; "
                          "pass -DQUILLMERE_STATIC_ABSL=OFF to link Abseil's shared libraries")
    endif()
    add_library(qm_absl_raw_hash_set STATIC "${PROJECT_SOURCE_DIR}/third_party/absl/raw_hash_set.cc")
    target_link_libraries(qm_absl_raw_hash_set PUBLIC ${mirrored_deps})
    set_target_properties(qm_absl_raw_hash_set PROPERTIES POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    add_library(qm_absl::${name} ALIAS qm_absl_raw_hash_set)
    return()
  endif()

  if(type STREQUAL "INTERFACE_LIBRARY")
    add_library(qm_absl::${name} INTERFACE IMPORTED)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "STATIC_LIBRARY")
    get_target_property(configs absl::${name} IMPORTED_CONFIGURATIONS)
    list(GET configs 0 config)
    get_target_property(location absl::${name} IMPORTED_LOCATION_${config})
    string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" archive "${location}")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "QUILLMERE_STATIC_ABSL: no static archive ${archive} for absl::${name}; "
                          "pass -DQUILLMERE_STATIC_ABSL=OFF to link Abseil's shared libraries")
    endif()
    add_library(qm_absl::${name} STATIC IMPORTED)
    set_target_properties(qm_absl::${name} PROPERTIES IMPORTED_LOCATION "${archive}")
  else()
    message(FATAL_ERROR "QUILLMERE_STATIC_ABSL: absl::${name} has unexpected type ${type}")
  endif()
  get_target_property(includes absl::${name} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    set_target_properties(qm_absl::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}")
  endif()
  if(mirrored_deps)
    set_target_properties(qm_absl::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${mirrored_deps}")
  endif()
endfunction()
