
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/blobtag/src/binding/init.cpp" "CMakeFiles/error_model_test.dir/src/binding/init.cpp.o" "gcc" "CMakeFiles/error_model_test.dir/src/binding/init.cpp.o.d"
  "/work/wt/blobtag/src/binding/result.cpp" "CMakeFiles/error_model_test.dir/src/binding/result.cpp.o" "gcc" "CMakeFiles/error_model_test.dir/src/binding/result.cpp.o.d"
  "/work/wt/blobtag/src/binding/status.cpp" "CMakeFiles/error_model_test.dir/src/binding/status.cpp.o" "gcc" "CMakeFiles/error_model_test.dir/src/binding/status.cpp.o.d"
  "/work/wt/blobtag/test/native/error_model_test.cpp" "CMakeFiles/error_model_test.dir/test/native/error_model_test.cpp.o" "gcc" "CMakeFiles/error_model_test.dir/test/native/error_model_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
