# Extension modules of the velmora_engine package.
