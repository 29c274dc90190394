# Extension modules of the tindra package.
