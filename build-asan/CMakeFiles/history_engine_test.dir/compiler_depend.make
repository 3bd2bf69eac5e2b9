# Empty compiler generated dependencies file for history_engine_test.
# This may be replaced when dependencies are built.
