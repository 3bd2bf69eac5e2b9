# Empty compiler generated dependencies file for error_model_test.
# This may be replaced when dependencies are built.
