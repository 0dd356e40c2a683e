// placeholder so the library builds before the exported functions land
