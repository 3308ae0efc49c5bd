// Keeps an archive that has no sources yet linkable.
