// The translation unit that carries a precompiled header; it defines nothing.
