#pragma once

namespace engine {

// Where the wizard's current examples came from.
enum class DatasetOrigin {
  starter,        // the core tool's sample dataset (the initial origin)
  generatedSeed,  // seed examples written by the assistant and accepted
  generatedFull,  // the full generated training set
  uploaded,       // a file the user chose
  recovered,      // the dataset of a trained model reopened from the library
};

}  // namespace engine
