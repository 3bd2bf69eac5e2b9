file(REMOVE_RECURSE
  "CMakeFiles/history_engine_test.dir/src/binding/init.cpp.o"
  "CMakeFiles/history_engine_test.dir/src/binding/init.cpp.o.d"
  "CMakeFiles/history_engine_test.dir/src/binding/result.cpp.o"
  "CMakeFiles/history_engine_test.dir/src/binding/result.cpp.o.d"
  "CMakeFiles/history_engine_test.dir/src/repo/history.cpp.o"
  "CMakeFiles/history_engine_test.dir/src/repo/history.cpp.o.d"
  "CMakeFiles/history_engine_test.dir/src/repo/pack_reader.cpp.o"
  "CMakeFiles/history_engine_test.dir/src/repo/pack_reader.cpp.o.d"
  "CMakeFiles/history_engine_test.dir/src/repo/repo_path.cpp.o"
  "CMakeFiles/history_engine_test.dir/src/repo/repo_path.cpp.o.d"
  "CMakeFiles/history_engine_test.dir/test/native/history_engine_test.cpp.o"
  "CMakeFiles/history_engine_test.dir/test/native/history_engine_test.cpp.o.d"
  "history_engine_test"
  "history_engine_test.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/history_engine_test.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
