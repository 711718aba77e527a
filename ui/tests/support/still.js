// The pages' endless decorations (the background's drift, the spinners, the skeletons' shimmer)
// make the engine draw every frame for as long as a page is open: in a test browser, which
// composites in software, that is a whole core per open page, taken from the tests and builds
// running beside it. The checks and photographs look at states, which an endless animation's
// first frame shows as well as any other, so each one is paused as it starts; an animation that
// ends plays as the page has it. A test about the decorations themselves opts out.
//
// This function is serialised into the page (by Playwright, or read by webkit_view.py): it must
// stay self-contained.
export function holdEndlessAnimations() {
  const hold = () => {
    for (const animation of document.getAnimations()) {
      if (animation.playState === 'running' && animation.effect && animation.effect.getComputedTiming().endTime === Infinity) animation.pause();
    }
  };
  document.addEventListener('animationstart', hold, true);
}
