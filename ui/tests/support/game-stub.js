// Test double of the play deck module: records what the page shell asks of it.
window.__gameCalls = window.__gameCalls || [];
export function startGameModule() { window.__gameCalls.push(['startGameModule']); }
export function enableBetaChannel(on) { window.__gameCalls.push(['enableBetaChannel', on]); }
export function setActiveChannel(channel) { window.__gameCalls.push(['setActiveChannel', channel]); }
