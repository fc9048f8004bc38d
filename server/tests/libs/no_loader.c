/* A shared library that is not a provider: it has no loader. */
int standin_not_a_provider(void) { return 1; }
