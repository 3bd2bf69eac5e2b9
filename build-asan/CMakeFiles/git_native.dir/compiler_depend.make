# Empty compiler generated dependencies file for git_native.
# This may be replaced when dependencies are built.
