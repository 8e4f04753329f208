// Writes DUL sample packs of every version the reader accepts. The library
// only reads packs; the tests and the zab tool write them with this.
#pragma once
