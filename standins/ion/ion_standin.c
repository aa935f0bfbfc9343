int ion_placeholder(void) { return 0; }
