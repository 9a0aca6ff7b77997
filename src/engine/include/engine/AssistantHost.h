#pragma once
// Connects the assistant library to the engine: the application log, the
// core tool's root folder (for the knowledge-pack search) and the chat-format
// training file writer. Called once at start-up, before any assistant work.
namespace engine {

void installAssistantHost();

}  // namespace engine
