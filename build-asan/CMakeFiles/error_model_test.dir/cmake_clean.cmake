file(REMOVE_RECURSE
  "CMakeFiles/error_model_test.dir/src/binding/init.cpp.o"
  "CMakeFiles/error_model_test.dir/src/binding/init.cpp.o.d"
  "CMakeFiles/error_model_test.dir/src/binding/result.cpp.o"
  "CMakeFiles/error_model_test.dir/src/binding/result.cpp.o.d"
  "CMakeFiles/error_model_test.dir/src/binding/status.cpp.o"
  "CMakeFiles/error_model_test.dir/src/binding/status.cpp.o.d"
  "CMakeFiles/error_model_test.dir/test/native/error_model_test.cpp.o"
  "CMakeFiles/error_model_test.dir/test/native/error_model_test.cpp.o.d"
  "error_model_test"
  "error_model_test.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/error_model_test.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
