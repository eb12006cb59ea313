// Stands in for lucide-solid's index in the unit tests (vitest.config.ts): the
// index loads every icon of the package, for each test file. The pages take
// their icons from src/lib/icons.ts.
throw new Error('import icons from src/lib/icons.ts, not from "lucide-solid"');
