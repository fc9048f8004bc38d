/* The shared library's own sources live in the modules it links whole. */
