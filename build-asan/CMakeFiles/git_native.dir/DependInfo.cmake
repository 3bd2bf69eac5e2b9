
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/blobtag/src/binding/async.cpp" "CMakeFiles/git_native.dir/src/binding/async.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/async.cpp.o.d"
  "/work/wt/blobtag/src/binding/binding_error.cpp" "CMakeFiles/git_native.dir/src/binding/binding_error.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/binding_error.cpp.o.d"
  "/work/wt/blobtag/src/binding/callback.cpp" "CMakeFiles/git_native.dir/src/binding/callback.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/callback.cpp.o.d"
  "/work/wt/blobtag/src/binding/convert.cpp" "CMakeFiles/git_native.dir/src/binding/convert.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/convert.cpp.o.d"
  "/work/wt/blobtag/src/binding/enums.cpp" "CMakeFiles/git_native.dir/src/binding/enums.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/enums.cpp.o.d"
  "/work/wt/blobtag/src/binding/glue.cpp" "CMakeFiles/git_native.dir/src/binding/glue.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/glue.cpp.o.d"
  "/work/wt/blobtag/src/binding/init.cpp" "CMakeFiles/git_native.dir/src/binding/init.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/init.cpp.o.d"
  "/work/wt/blobtag/src/binding/iterator.cpp" "CMakeFiles/git_native.dir/src/binding/iterator.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/iterator.cpp.o.d"
  "/work/wt/blobtag/src/binding/method.cpp" "CMakeFiles/git_native.dir/src/binding/method.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/method.cpp.o.d"
  "/work/wt/blobtag/src/binding/module.cpp" "CMakeFiles/git_native.dir/src/binding/module.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/module.cpp.o.d"
  "/work/wt/blobtag/src/binding/result.cpp" "CMakeFiles/git_native.dir/src/binding/result.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/result.cpp.o.d"
  "/work/wt/blobtag/src/binding/status.cpp" "CMakeFiles/git_native.dir/src/binding/status.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/binding/status.cpp.o.d"
  "/work/wt/blobtag/src/blob/blob.cpp" "CMakeFiles/git_native.dir/src/blob/blob.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/blob/blob.cpp.o.d"
  "/work/wt/blobtag/src/branch/branch.cpp" "CMakeFiles/git_native.dir/src/branch/branch.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/branch/branch.cpp.o.d"
  "/work/wt/blobtag/src/commit/commit.cpp" "CMakeFiles/git_native.dir/src/commit/commit.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/commit/commit.cpp.o.d"
  "/work/wt/blobtag/src/config/config.cpp" "CMakeFiles/git_native.dir/src/config/config.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/config/config.cpp.o.d"
  "/work/wt/blobtag/src/diff/diff.cpp" "CMakeFiles/git_native.dir/src/diff/diff.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/diff/diff.cpp.o.d"
  "/work/wt/blobtag/src/diff/diff_buffers.cpp" "CMakeFiles/git_native.dir/src/diff/diff_buffers.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/diff/diff_buffers.cpp.o.d"
  "/work/wt/blobtag/src/index/index.cpp" "CMakeFiles/git_native.dir/src/index/index.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/index/index.cpp.o.d"
  "/work/wt/blobtag/src/object/git_object.cpp" "CMakeFiles/git_native.dir/src/object/git_object.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/object/git_object.cpp.o.d"
  "/work/wt/blobtag/src/reference/reference.cpp" "CMakeFiles/git_native.dir/src/reference/reference.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/reference/reference.cpp.o.d"
  "/work/wt/blobtag/src/remote/remote.cpp" "CMakeFiles/git_native.dir/src/remote/remote.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/remote/remote.cpp.o.d"
  "/work/wt/blobtag/src/remote/transfer.cpp" "CMakeFiles/git_native.dir/src/remote/transfer.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/remote/transfer.cpp.o.d"
  "/work/wt/blobtag/src/repo/blame.cpp" "CMakeFiles/git_native.dir/src/repo/blame.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/blame.cpp.o.d"
  "/work/wt/blobtag/src/repo/checkout.cpp" "CMakeFiles/git_native.dir/src/repo/checkout.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/checkout.cpp.o.d"
  "/work/wt/blobtag/src/repo/clone.cpp" "CMakeFiles/git_native.dir/src/repo/clone.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/clone.cpp.o.d"
  "/work/wt/blobtag/src/repo/commit.cpp" "CMakeFiles/git_native.dir/src/repo/commit.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/commit.cpp.o.d"
  "/work/wt/blobtag/src/repo/create.cpp" "CMakeFiles/git_native.dir/src/repo/create.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/create.cpp.o.d"
  "/work/wt/blobtag/src/repo/history.cpp" "CMakeFiles/git_native.dir/src/repo/history.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/history.cpp.o.d"
  "/work/wt/blobtag/src/repo/history_methods.cpp" "CMakeFiles/git_native.dir/src/repo/history_methods.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/history_methods.cpp.o.d"
  "/work/wt/blobtag/src/repo/lookup.cpp" "CMakeFiles/git_native.dir/src/repo/lookup.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/lookup.cpp.o.d"
  "/work/wt/blobtag/src/repo/options.cpp" "CMakeFiles/git_native.dir/src/repo/options.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/options.cpp.o.d"
  "/work/wt/blobtag/src/repo/pack_reader.cpp" "CMakeFiles/git_native.dir/src/repo/pack_reader.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/pack_reader.cpp.o.d"
  "/work/wt/blobtag/src/repo/properties.cpp" "CMakeFiles/git_native.dir/src/repo/properties.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/properties.cpp.o.d"
  "/work/wt/blobtag/src/repo/remotes.cpp" "CMakeFiles/git_native.dir/src/repo/remotes.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/remotes.cpp.o.d"
  "/work/wt/blobtag/src/repo/repo_path.cpp" "CMakeFiles/git_native.dir/src/repo/repo_path.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/repo_path.cpp.o.d"
  "/work/wt/blobtag/src/repo/repository.cpp" "CMakeFiles/git_native.dir/src/repo/repository.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/repository.cpp.o.d"
  "/work/wt/blobtag/src/repo/result_writers.cpp" "CMakeFiles/git_native.dir/src/repo/result_writers.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/result_writers.cpp.o.d"
  "/work/wt/blobtag/src/repo/status.cpp" "CMakeFiles/git_native.dir/src/repo/status.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/status.cpp.o.d"
  "/work/wt/blobtag/src/repo/task.cpp" "CMakeFiles/git_native.dir/src/repo/task.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo/task.cpp.o.d"
  "/work/wt/blobtag/src/repo_builder/repo_builder.cpp" "CMakeFiles/git_native.dir/src/repo_builder/repo_builder.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/repo_builder/repo_builder.cpp.o.d"
  "/work/wt/blobtag/src/rev_walk/rev_walk.cpp" "CMakeFiles/git_native.dir/src/rev_walk/rev_walk.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/rev_walk/rev_walk.cpp.o.d"
  "/work/wt/blobtag/src/signature/signature.cpp" "CMakeFiles/git_native.dir/src/signature/signature.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/signature/signature.cpp.o.d"
  "/work/wt/blobtag/src/tag/tag.cpp" "CMakeFiles/git_native.dir/src/tag/tag.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/tag/tag.cpp.o.d"
  "/work/wt/blobtag/src/tree/tree.cpp" "CMakeFiles/git_native.dir/src/tree/tree.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/tree/tree.cpp.o.d"
  "/work/wt/blobtag/src/tree_builder/tree_builder.cpp" "CMakeFiles/git_native.dir/src/tree_builder/tree_builder.cpp.o" "gcc" "CMakeFiles/git_native.dir/src/tree_builder/tree_builder.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
