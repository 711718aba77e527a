// Interface texts in French, English and Spanish, the choice of language and the text lookup.
//
// The language is the launcher's setting general.language; the page keeps a copy of the last
// language in local storage ("brivane.lang") only so that the first frame is already in the
// right language. French is the default and the first fallback.
import { invoke, listen } from './page-api.js';

const STORAGE_KEY = 'brivane.lang';
const DEFAULT_LANGUAGE = 'fr';
const LOCALES = { fr: 'fr-FR', en: 'en-US', es: 'es-ES' };
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const ATTR_PREFIX = 'data-i18n-attr-';

const fr = {
  "titlebar.min": "Réduire",
  "titlebar.max": "Agrandir",
  "titlebar.close": "Fermer",

  "login.subtitle": "Connecte-toi pour jouer.",
  "login.cta": "Se connecter",
  "login.foot.prefix": "Pas encore de compte ?",
  "login.foot.register": "Inscris-toi",
  "login.foot.forgot": "Mot de passe oublié\u00a0?",
  "login.status.opening": "Ouverture du navigateur…",
  "login.status.waiting": "En attente de la connexion dans ton navigateur…",
  "login.error.generic": "Erreur : {error}",
  "login.error.failed": "Connexion échouée : {message}",
  "login.error.sessionExpired": "Ta session a expiré. Reconnecte-toi.",

  "nav.settings": "Paramètres",

  "menu.profile": "Mon profil",
  "menu.shop": "Boutique",
  "menu.vote": "Voter",
  "menu.codex": "Codex",
  "menu.referral": "Parrainage",
  "menu.admin": "Admin",
  "menu.logout": "Se déconnecter",

  "server.online": "En ligne",
  "server.offline": "Hors ligne",
  "server.loading": "Connexion…",
  "server.players.one": "1 joueur en ligne",
  "server.players.many": "{count} joueurs en ligne",

  "status.kind.info": "Info",
  "status.kind.warning": "Avertissement",
  "status.kind.maintenance": "Maintenance",

  "notices.open": "Avis en cours",
  "notices.title": "Avis en cours",
  "notices.empty": "Rien n'est indisponible pour le moment.",
  "notices.untitled": "Indisponible",
  "notices.tag": "Avertissement",
  "notices.at": "{day}/{month}/{year} à {hour}h{minute}",
  "notices.until": "Retour prévu le {day}/{month}/{year} à {hour}h{minute}",
  "notices.count": "{count} éléments concernés",
  "notices.vote_reminder.title": "Un vote est disponible",
  "notices.vote_reminder.body": "Tu peux voter à nouveau pour Lunvar dès maintenant.",

  "play.action": "JOUER",
  "play.tab.live": "Officiel",
  "play.tab.beta": "Bêta",
  "play.install": "INSTALLER",
  "play.install.sub.size": "Téléchargement · {size}",
  "play.install.sub": "Téléchargement du jeu",
  "play.pause": "PAUSE",
  "play.downloading": "Téléchargement…",
  "play.update": "MISE À JOUR",
  "play.verifying": "VÉRIFICATION",
  "play.verifying.sub": "Contrôle d'intégrité…",
  "play.ready.sub": "À jour · v{version}",
  "play.running": "EN COURS",
  "play.running.sub": "Le jeu est lancé",
  "play.retry": "RÉESSAYER",
  "play.error.generic": "Une erreur est survenue.",
  "play.detecting.sub": "Détection de l'installation…",
  "play.cdn_offline": "Mises à jour du jeu indisponibles",
  "play.cdn_offline.sub": "CDN du jeu injoignable.",
  "play.disk_full.sub": "Espace disque insuffisant : {needed} requis, {available} disponibles.",

  "check.label": "Vérifier les mises à jour",
  "check.toast.uptodate": "Le jeu est à jour · v{version}",
  "check.toast.update": "Mise à jour disponible : v{from} → v{to}",
  "check.toast.notinstalled": "Le jeu n'est pas installé.",
  "check.toast.error": "Échec de la vérification : {message}",
  "check.toast.running": "Opération en cours…",
  "check.toast.done": "Vérification terminée.",
  "check.toast.failed": "Erreur : {error}",

  "repair.label": "Vérifier les fichiers du jeu",
  "repair.toast.started": "Vérification des fichiers du jeu…",

  "feed.title": "Fil d'actualité",
  "feed.tag.news": "Actualité",
  "feed.empty": "Rien à afficher pour le moment.",
  "feed.discord.role": "@rôle",
  "feed.discord.channel": "#salon",
  "feed.discord.user": "@utilisateur",
  "feed.discord.spoiler": "SPOILER",
  "feed.discord.spoilerReveal": "Afficher le contenu masqué",
  "feed.discord.file": "fichier",

  "streams.title": "En direct sur Kick",
  "streams.live": "LIVE",
  "streams.viewers": "{count} spectateurs",

  "boot.connecting": "Connexion à Lunvar…",
  "boot.checking_session": "Vérification de ta session…",
  "boot.ready": "Prêt.",
  "boot.error.title": "Lunvar est temporairement indisponible.",
  "boot.error.hint": "Merci de réessayer dans quelques instants.",
  "boot.error.retry": "Réessayer",
  "boot.error.retrying": "Reconnexion…",
  "boot.error.toast": "Le serveur est toujours indisponible.",

  "launch.title": "Lancement du jeu",
  "launch.sub": "Bon jeu\u00a0! Le launcher va se masquer dans quelques instants.",

  "update.forced.title.required": "Mise à jour requise",
  "update.forced.title.installing": "Mise à jour en cours",
  "update.forced.title.installed": "Mise à jour installée",
  "update.forced.lead.default": "Cette version du launcher n'est plus prise en charge. Elle doit être mise à jour avant de pouvoir te connecter.",
  "update.forced.lead.installing": "Installation automatique de la version {version}. Ne ferme pas le launcher.",
  "update.forced.lead.available": "Une nouvelle version ({version}) est disponible. Le launcher se verrouillera jusqu'à l'installation.",
  "update.forced.lead.outdated": "Cette version du launcher est obsolète. Mets-la à jour pour continuer.",
  "update.forced.lead.restarting": "Redémarrage en cours…",
  "update.forced.btn": "Mettre à jour maintenant",
  "update.forced.btn.unavailable": "Indisponible",
  "update.forced.hint.reinstall": "Réinstalle le launcher depuis le site officiel.",
  "update.bytes.downloaded": "{size} téléchargés",

  "modal.close": "Fermer",
  "modal.discord.cta": "Voir dans Discord",

  "settings.title": "Paramètres",
  "settings.tab.general": "Général",
  "settings.tab.game": "Jeu",
  "settings.tab.updates": "Mises à jour",
  "settings.tab.network": "Réseau",
  "settings.tab.logs": "Journaux",
  "settings.tab.about": "À propos",
  "settings.reset": "Réinitialiser",
  "settings.reset.title": "Réinitialise tous les paramètres",
  "settings.save": "Enregistrer",
  "settings.status.saving": "Enregistrement…",
  "settings.status.saved": "Enregistré.",
  "settings.status.dirty": "Modifications non enregistrées.",
  "settings.status.error": "Erreur : {error}",
  "settings.confirm.reset": "Réinitialiser tous les paramètres aux valeurs par défaut ? Cette action est immédiate.",
  "settings.confirm.close": "Tu as des modifications non enregistrées. Fermer quand même ?",
  "settings.status.reset_done": "Paramètres réinitialisés.",
  "settings.appearance": "Apparence",
  "settings.language": "Langue",
  "settings.language.hint": "Change la langue du launcher et du jeu.",
  "settings.language.fr": "Français",
  "settings.language.en": "Anglais",
  "settings.language.es": "Espagnol",
  "settings.startup": "Démarrage",
  "settings.start_with_system": "Démarrer avec le système",
  "settings.start_with_system.hint": "Lance Lunvar automatiquement quand tu ouvres ta session.",
  "settings.tray": "Minimiser dans la barre des tâches",
  "settings.tray.hint": "À la fermeture, le launcher reste actif en arrière-plan. Clic sur l'icône de la barre pour le rouvrir.",
  "settings.min_on_play": "Minimiser pendant le jeu",
  "settings.min_on_play.hint": "Réduit le launcher dès que la partie démarre.",
  "settings.hwaccel": "Accélération matérielle",
  "settings.hwaccel.hint": "Décocher si l'interface affiche des artefacts. Effet au prochain démarrage.",
  "settings.notifications": "Notifications",
  "settings.vote_reminder": "Rappel de vote",
  "settings.vote_reminder.hint": "Une notification dès qu'un vote redevient disponible.",
  "settings.game.access": "Accès au serveur",
  "settings.game.auto_connect": "À la connexion",
  "settings.game.auto_connect.hint": "Ce que fait le jeu une fois connecté depuis le launcher.",
  "settings.game.auto_connect.selection": "Afficher la sélection de personnage",
  "settings.game.auto_connect.last": "Entrer avec le dernier personnage",
  "settings.game.install": "Installation",
  "settings.game.location": "Emplacement",
  "settings.game.location.default": "(par défaut)",
  "settings.game.location.here": " · jeu installé ici",
  "settings.game.choose": "Choisir un dossier…",
  "settings.game.choose.title": "Choisir l'emplacement d'installation du jeu",
  "settings.game.choose.warn": "Le jeu est déjà installé à l'ancien emplacement. Le déplacement automatique n'est pas encore géré — le nouveau dossier sera utilisé pour les prochains téléchargements, mais l'ancien restera en place jusqu'à une désinstallation manuelle.\n\nUtiliser :\n{folder} ?",
  "settings.game.reset": "Réinitialiser",
  "settings.game.verify": "Vérifier les fichiers du jeu",
  "settings.game.verify.hint": "Recalcule chaque fichier installé contre le manifest et redownload ce qui ne correspond plus.",
  "settings.game.verify.btn": "Vérifier",
  "settings.game.uninstall": "Désinstaller le jeu",
  "settings.game.uninstall.hint": "Supprime totalement les fichiers du jeu. Ton compte n'est pas affecté.",
  "settings.game.uninstall.btn": "Désinstaller",
  "settings.game.uninstall.confirm": "Supprimer toute l'installation du jeu ? Tu devras tout retélécharger.",
  "settings.game.uninstall.done": "Jeu désinstallé.",
  "settings.updates.launcher": "Launcher",
  "settings.updates.auto_launcher.locked": "Mises à jour du launcher",
  "settings.updates.auto_launcher.locked.hint": "Toujours actives. Le launcher reste à jour automatiquement pour assurer la compatibilité avec le serveur.",
  "settings.updates.auto_launcher.locked.value": "Automatiques",
  "settings.updates.auto_launcher.manual.value": "Manuelles",
  "settings.updates.self_update.unavailable": "Ce launcher ne peut pas se mettre à jour lui-même : il n'a pas été installé dans son propre dossier d'application. Installe les nouvelles versions depuis le site officiel.",
  "settings.updates.self_update.unavailable.release": "La version {version} est disponible, mais ce launcher ne peut pas se mettre à jour lui-même : il n'a pas été installé dans son propre dossier d'application. Installe-la depuis le site officiel.",
  "settings.updates.check": "Vérifier maintenant",
  "settings.updates.check.hint": "Force une requête immédiate vers l'endpoint de mise à jour.",
  "settings.updates.check.btn": "Vérifier",
  "settings.updates.checking": "Vérification…",
  "settings.updates.checked": "Vérification terminée.",
  "settings.updates.game": "Jeu",
  "settings.updates.auto_game": "Mise à jour automatique du jeu",
  "settings.updates.auto_game.hint": "Quand désactivé, le bouton reste sur MISE À JOUR — tu cliques pour lancer.",
  "settings.network.download": "Téléchargement",
  "settings.network.bandwidth": "Limite de bande passante",
  "settings.network.bandwidth.hint": "Appliquée pendant les téléchargements de chunks.",
  "settings.network.bandwidth.unlimited": "Illimité",
  "settings.network.proxy": "Proxy HTTP",
  "settings.network.proxy.mode": "Mode",
  "settings.network.proxy.mode.hint": "Auto utilise le proxy système. Manuel pour spécifier un hôte.",
  "settings.network.proxy.mode.auto": "Auto (système)",
  "settings.network.proxy.mode.none": "Aucun",
  "settings.network.proxy.mode.manual": "Manuel",
  "settings.network.proxy.host": "Hôte",
  "settings.network.proxy.host.placeholder": "proxy.exemple.fr",
  "settings.network.proxy.port": "Port",
  "settings.network.proxy.port.placeholder": "8080",
  "settings.network.proxy.user": "Utilisateur",
  "settings.network.proxy.user.placeholder": "(facultatif)",
  "settings.network.proxy.user.hint": "Le mot de passe est demandé séparément (à venir, stocké dans le keychain).",
  "settings.network.test": "Connexion",
  "settings.network.test.label": "Tester la connexion",
  "settings.network.test.hint": "Ping le site, le statut serveur et le CDN des mises à jour.",
  "settings.network.test.btn": "Tester",
  "settings.network.test.running": "Test en cours…",
  "settings.network.test.unavailable": "Indisponible",
  "settings.network.target.site": "Site web",
  "settings.network.target.server": "État du serveur",
  "settings.network.target.cdn": "CDN des mises à jour",
  "settings.logs.sources": "Sources",
  "settings.logs.level": "Niveau",
  "settings.logs.all": "Tous",
  "settings.logs.filter": "Filtrer (texte, accents ignorés)…",
  "settings.logs.follow": "Suivre la fin",
  "settings.logs.copy": "Copier",
  "settings.logs.folder": "Dossier",
  "settings.logs.copy.done": "Lignes copiées dans le presse-papier.",
  "settings.logs.share_safety": "Les journaux peuvent contenir des infos techniques. Ne partage qu'avec le support Lunvar.",
  "settings.logs.empty": "Aucune entrée pour les filtres actuels.",
  "settings.logs.clear": "Vider l'écran",
  "settings.logs.wipe": "Supprimer les fichiers",
  "settings.logs.wipe.confirm": "Supprimer tous les fichiers de journaux ? Les évènements en cours seront conservés.",
  "settings.logs.wipe.done": "{n} fichier(s) supprimé(s).",
  "settings.logs.count": "{visible} ligne(s) · {total} chargée(s)",
  "settings.about.build": "Build",
  "settings.about.shell": "WebKitGTK",
  "settings.about.os": "Système",
  "settings.about.arch": "Architecture",
  "settings.about.security": "Sécurité des mises à jour",
  "settings.about.fingerprint": "Empreinte de la clé publique",
  "settings.about.fingerprint.hint": "Permet de vérifier l'origine des mises à jour.",
  "settings.about.copy": "Copier",
  "settings.about.copy.done": "Empreinte copiée.",
  "settings.about.links": "Liens",
  "settings.about.website": "Site web",
  "settings.about.discord": "Discord",
  "settings.about.support": "Support",
  "settings.about.privacy": "Confidentialité",
  "settings.about.unavailable": "Informations indisponibles",
};

const en = {
  "titlebar.min": "Minimize",
  "titlebar.max": "Maximize",
  "titlebar.close": "Close",

  "login.subtitle": "Sign in to play.",
  "login.cta": "Sign in",
  "login.foot.prefix": "No account yet?",
  "login.foot.register": "Sign up",
  "login.foot.forgot": "Forgot password?",
  "login.status.opening": "Opening browser…",
  "login.status.waiting": "Waiting for sign-in in your browser…",
  "login.error.generic": "Error: {error}",
  "login.error.failed": "Sign-in failed: {message}",
  "login.error.sessionExpired": "Your session has expired. Please sign in again.",

  "nav.settings": "Settings",

  "menu.profile": "My profile",
  "menu.shop": "Shop",
  "menu.vote": "Vote",
  "menu.codex": "Codex",
  "menu.referral": "Referral",
  "menu.admin": "Admin",
  "menu.logout": "Sign out",

  "server.online": "Online",
  "server.offline": "Offline",
  "server.loading": "Connecting…",
  "server.players.one": "1 player online",
  "server.players.many": "{count} players online",

  "status.kind.info": "Info",
  "status.kind.warning": "Warning",
  "status.kind.maintenance": "Maintenance",

  "notices.open": "Current notices",
  "notices.title": "Current notices",
  "notices.empty": "Nothing is unavailable right now.",
  "notices.untitled": "Unavailable",
  "notices.tag": "Warning",
  "notices.at": "{month}/{day}/{year} at {hour}:{minute}",
  "notices.until": "Back on {month}/{day}/{year} at {hour}:{minute}",
  "notices.count": "{count} items affected",
  "notices.vote_reminder.title": "A vote is available",
  "notices.vote_reminder.body": "You can vote for Lunvar again right now.",

  "play.action": "PLAY",
  "play.tab.live": "Official",
  "play.tab.beta": "Beta",
  "play.install": "INSTALL",
  "play.install.sub.size": "Download · {size}",
  "play.install.sub": "Downloading game",
  "play.pause": "PAUSE",
  "play.downloading": "Downloading…",
  "play.update": "UPDATE",
  "play.verifying": "VERIFYING",
  "play.verifying.sub": "Integrity check…",
  "play.ready.sub": "Up to date · v{version}",
  "play.running": "RUNNING",
  "play.running.sub": "The game is running",
  "play.retry": "RETRY",
  "play.error.generic": "An error occurred.",
  "play.detecting.sub": "Detecting install…",
  "play.cdn_offline": "Game updates unavailable",
  "play.cdn_offline.sub": "Game CDN unreachable.",
  "play.disk_full.sub": "Not enough disk space: {needed} needed, {available} free.",

  "check.label": "Check for updates",
  "check.toast.uptodate": "Game is up to date · v{version}",
  "check.toast.update": "Update available: v{from} → v{to}",
  "check.toast.notinstalled": "Game is not installed.",
  "check.toast.error": "Check failed: {message}",
  "check.toast.running": "Operation in progress…",
  "check.toast.done": "Check complete.",
  "check.toast.failed": "Error: {error}",

  "repair.label": "Verify game files",
  "repair.toast.started": "Verifying game files…",

  "feed.title": "Newsfeed",
  "feed.tag.news": "News",
  "feed.empty": "Nothing to show right now.",
  "feed.discord.role": "@role",
  "feed.discord.channel": "#channel",
  "feed.discord.user": "@user",
  "feed.discord.spoiler": "SPOILER",
  "feed.discord.spoilerReveal": "Show hidden content",
  "feed.discord.file": "file",

  "streams.title": "Live on Kick",
  "streams.live": "LIVE",
  "streams.viewers": "{count} viewers",

  "boot.connecting": "Connecting to Lunvar…",
  "boot.checking_session": "Checking your session…",
  "boot.ready": "Ready.",
  "boot.error.title": "Lunvar is temporarily unavailable.",
  "boot.error.hint": "Please try again in a few moments.",
  "boot.error.retry": "Try again",
  "boot.error.retrying": "Reconnecting…",
  "boot.error.toast": "The server is still unavailable.",

  "launch.title": "Launching game",
  "launch.sub": "Have fun! The launcher will hide in a moment.",

  "update.forced.title.required": "Update required",
  "update.forced.title.installing": "Updating",
  "update.forced.title.installed": "Update installed",
  "update.forced.lead.default": "This launcher version is no longer supported. Update it to sign in.",
  "update.forced.lead.installing": "Auto-installing version {version}. Don't close the launcher.",
  "update.forced.lead.available": "A new version ({version}) is available. The launcher will lock until install.",
  "update.forced.lead.outdated": "This launcher version is out of date. Update to continue.",
  "update.forced.lead.restarting": "Restarting…",
  "update.forced.btn": "Update now",
  "update.forced.btn.unavailable": "Unavailable",
  "update.forced.hint.reinstall": "Reinstall the launcher from the official site.",
  "update.bytes.downloaded": "{size} downloaded",

  "modal.close": "Close",
  "modal.discord.cta": "View in Discord",

  "settings.title": "Settings",
  "settings.tab.general": "General",
  "settings.tab.game": "Game",
  "settings.tab.updates": "Updates",
  "settings.tab.network": "Network",
  "settings.tab.logs": "Logs",
  "settings.tab.about": "About",
  "settings.reset": "Reset",
  "settings.reset.title": "Reset every setting",
  "settings.save": "Save",
  "settings.status.saving": "Saving…",
  "settings.status.saved": "Saved.",
  "settings.status.dirty": "Unsaved changes.",
  "settings.status.error": "Error: {error}",
  "settings.confirm.reset": "Reset every setting to defaults? This is immediate.",
  "settings.confirm.close": "You have unsaved changes. Close anyway?",
  "settings.status.reset_done": "Settings reset.",
  "settings.appearance": "Appearance",
  "settings.language": "Language",
  "settings.language.hint": "Changes the launcher and game language.",
  "settings.language.fr": "French",
  "settings.language.en": "English",
  "settings.language.es": "Spanish",
  "settings.startup": "Startup",
  "settings.start_with_system": "Start with system",
  "settings.start_with_system.hint": "Launch Lunvar automatically when you sign in.",
  "settings.tray": "Minimize to system tray",
  "settings.tray.hint": "On close, the launcher keeps running in the background. Click the tray icon to reopen.",
  "settings.min_on_play": "Minimize while playing",
  "settings.min_on_play.hint": "Shrinks the launcher when the game starts.",
  "settings.hwaccel": "Hardware acceleration",
  "settings.hwaccel.hint": "Uncheck if the UI shows artifacts. Takes effect on next launch.",
  "settings.notifications": "Notifications",
  "settings.vote_reminder": "Vote reminder",
  "settings.vote_reminder.hint": "A notification as soon as a vote becomes available again.",
  "settings.game.access": "Server access",
  "settings.game.auto_connect": "On login",
  "settings.game.auto_connect.hint": "What the game does once the launcher has logged you in.",
  "settings.game.auto_connect.selection": "Show character selection",
  "settings.game.auto_connect.last": "Go in with the last character",
  "settings.game.install": "Install",
  "settings.game.location": "Location",
  "settings.game.location.default": "(default)",
  "settings.game.location.here": " · game installed here",
  "settings.game.choose": "Choose folder…",
  "settings.game.choose.title": "Choose game install location",
  "settings.game.choose.warn": "The game is already installed at the previous location. Auto-move isn't handled yet — the new folder will be used for future downloads, but the old one stays in place until you uninstall manually.\n\nUse:\n{folder} ?",
  "settings.game.reset": "Reset",
  "settings.game.verify": "Verify game files",
  "settings.game.verify.hint": "Re-hashes every installed file against the manifest and redownloads what no longer matches.",
  "settings.game.verify.btn": "Verify",
  "settings.game.uninstall": "Uninstall game",
  "settings.game.uninstall.hint": "Wipes all game files. Your account is unaffected.",
  "settings.game.uninstall.btn": "Uninstall",
  "settings.game.uninstall.confirm": "Wipe the entire game install? You'll have to redownload everything.",
  "settings.game.uninstall.done": "Game uninstalled.",
  "settings.updates.launcher": "Launcher",
  "settings.updates.auto_launcher.locked": "Launcher updates",
  "settings.updates.auto_launcher.locked.hint": "Always on. The launcher updates itself automatically to stay compatible with the server.",
  "settings.updates.auto_launcher.locked.value": "Automatic",
  "settings.updates.auto_launcher.manual.value": "Manual",
  "settings.updates.self_update.unavailable": "This launcher cannot update itself: it was not installed in its own application folder. Install new versions from the official site.",
  "settings.updates.self_update.unavailable.release": "Version {version} is available, but this launcher cannot update itself: it was not installed in its own application folder. Install it from the official site.",
  "settings.updates.check": "Check now",
  "settings.updates.check.hint": "Forces an immediate request to the update endpoint.",
  "settings.updates.check.btn": "Check",
  "settings.updates.checking": "Checking…",
  "settings.updates.checked": "Check complete.",
  "settings.updates.game": "Game",
  "settings.updates.auto_game": "Auto-update game",
  "settings.updates.auto_game.hint": "When off, the button stays on UPDATE — click to launch the update.",
  "settings.network.download": "Download",
  "settings.network.bandwidth": "Bandwidth limit",
  "settings.network.bandwidth.hint": "Applied during chunk downloads.",
  "settings.network.bandwidth.unlimited": "Unlimited",
  "settings.network.proxy": "HTTP proxy",
  "settings.network.proxy.mode": "Mode",
  "settings.network.proxy.mode.hint": "Auto uses the system proxy. Manual to set a host.",
  "settings.network.proxy.mode.auto": "Auto (system)",
  "settings.network.proxy.mode.none": "None",
  "settings.network.proxy.mode.manual": "Manual",
  "settings.network.proxy.host": "Host",
  "settings.network.proxy.host.placeholder": "proxy.example.com",
  "settings.network.proxy.port": "Port",
  "settings.network.proxy.port.placeholder": "8080",
  "settings.network.proxy.user": "User",
  "settings.network.proxy.user.placeholder": "(optional)",
  "settings.network.proxy.user.hint": "Password is prompted separately (coming soon, stored in the keychain).",
  "settings.network.test": "Connection",
  "settings.network.test.label": "Test connection",
  "settings.network.test.hint": "Pings the website, server status and update CDN.",
  "settings.network.test.btn": "Test",
  "settings.network.test.running": "Test in progress…",
  "settings.network.test.unavailable": "Unavailable",
  "settings.network.target.site": "Website",
  "settings.network.target.server": "Server status",
  "settings.network.target.cdn": "Update CDN",
  "settings.logs.sources": "Sources",
  "settings.logs.level": "Level",
  "settings.logs.all": "All",
  "settings.logs.filter": "Filter (text, accent-insensitive)…",
  "settings.logs.follow": "Follow tail",
  "settings.logs.copy": "Copy",
  "settings.logs.folder": "Folder",
  "settings.logs.copy.done": "Lines copied to clipboard.",
  "settings.logs.share_safety": "Logs can contain technical info. Share only with Lunvar support.",
  "settings.logs.empty": "No entries for the current filters.",
  "settings.logs.clear": "Clear screen",
  "settings.logs.wipe": "Delete files",
  "settings.logs.wipe.confirm": "Delete every log file? Live events will be kept.",
  "settings.logs.wipe.done": "{n} file(s) deleted.",
  "settings.logs.count": "{visible} line(s) · {total} loaded",
  "settings.about.build": "Build",
  "settings.about.shell": "WebKitGTK",
  "settings.about.os": "System",
  "settings.about.arch": "Architecture",
  "settings.about.security": "Update security",
  "settings.about.fingerprint": "Updater public-key fingerprint",
  "settings.about.fingerprint.hint": "Lets you verify the origin of updates.",
  "settings.about.copy": "Copy",
  "settings.about.copy.done": "Fingerprint copied.",
  "settings.about.links": "Links",
  "settings.about.website": "Website",
  "settings.about.discord": "Discord",
  "settings.about.support": "Support",
  "settings.about.privacy": "Privacy",
  "settings.about.unavailable": "Information unavailable",
};

const es = {
  "titlebar.min": "Minimizar",
  "titlebar.max": "Maximizar",
  "titlebar.close": "Cerrar",

  "login.subtitle": "Inicia sesión para jugar.",
  "login.cta": "Iniciar sesión",
  "login.foot.prefix": "¿Aún no tienes cuenta?",
  "login.foot.register": "Regístrate",
  "login.foot.forgot": "¿Olvidaste tu contraseña?",
  "login.status.opening": "Abriendo el navegador…",
  "login.status.waiting": "Esperando el inicio de sesión en tu navegador…",
  "login.error.generic": "Error: {error}",
  "login.error.failed": "Inicio de sesión fallido: {message}",
  "login.error.sessionExpired": "Tu sesión ha expirado. Vuelve a iniciar sesión.",

  "nav.settings": "Ajustes",

  "menu.profile": "Mi perfil",
  "menu.shop": "Tienda",
  "menu.vote": "Votar",
  "menu.codex": "Códex",
  "menu.referral": "Padrinazgo",
  "menu.admin": "Admin",
  "menu.logout": "Cerrar sesión",

  "server.online": "En línea",
  "server.offline": "Desconectado",
  "server.loading": "Conectando…",
  "server.players.one": "1 jugador conectado",
  "server.players.many": "{count} jugadores conectados",

  "status.kind.info": "Info",
  "status.kind.warning": "Aviso",
  "status.kind.maintenance": "Mantenimiento",

  "notices.open": "Avisos actuales",
  "notices.title": "Avisos actuales",
  "notices.empty": "Nada esta indisponible en este momento.",
  "notices.untitled": "No disponible",
  "notices.tag": "Advertencia",
  "notices.at": "{day}/{month}/{year} a las {hour}:{minute}",
  "notices.until": "Vuelve el {day}/{month}/{year} a las {hour}:{minute}",
  "notices.count": "{count} elementos afectados",
  "notices.vote_reminder.title": "Un voto está disponible",
  "notices.vote_reminder.body": "Ya puedes volver a votar por Lunvar.",

  "play.action": "JUGAR",
  "play.tab.live": "Oficial",
  "play.tab.beta": "Beta",
  "play.install": "INSTALAR",
  "play.install.sub.size": "Descarga · {size}",
  "play.install.sub": "Descargando juego",
  "play.pause": "PAUSAR",
  "play.downloading": "Descargando…",
  "play.update": "ACTUALIZAR",
  "play.verifying": "VERIFICANDO",
  "play.verifying.sub": "Comprobación de integridad…",
  "play.ready.sub": "Al día · v{version}",
  "play.running": "EN MARCHA",
  "play.running.sub": "El juego está abierto",
  "play.retry": "REINTENTAR",
  "play.error.generic": "Se produjo un error.",
  "play.detecting.sub": "Detectando instalación…",
  "play.cdn_offline": "Actualizaciones del juego no disponibles",
  "play.cdn_offline.sub": "CDN del juego inalcanzable.",
  "play.disk_full.sub": "Espacio en disco insuficiente: se necesitan {needed}, hay {available}.",

  "check.label": "Buscar actualizaciones",
  "check.toast.uptodate": "El juego está al día · v{version}",
  "check.toast.update": "Actualización disponible: v{from} → v{to}",
  "check.toast.notinstalled": "El juego no está instalado.",
  "check.toast.error": "Falló la comprobación: {message}",
  "check.toast.running": "Operación en curso…",
  "check.toast.done": "Comprobación terminada.",
  "check.toast.failed": "Error: {error}",

  "repair.label": "Verificar los archivos del juego",
  "repair.toast.started": "Verificando los archivos del juego…",

  "feed.title": "Noticias",
  "feed.tag.news": "Noticia",
  "feed.empty": "Nada que mostrar ahora.",
  "feed.discord.role": "@rol",
  "feed.discord.channel": "#canal",
  "feed.discord.user": "@usuario",
  "feed.discord.spoiler": "SPOILER",
  "feed.discord.spoilerReveal": "Mostrar contenido oculto",
  "feed.discord.file": "archivo",

  "streams.title": "En directo en Kick",
  "streams.live": "LIVE",
  "streams.viewers": "{count} espectadores",

  "boot.connecting": "Conectando con Lunvar…",
  "boot.checking_session": "Comprobando tu sesión…",
  "boot.ready": "Listo.",
  "boot.error.title": "Lunvar no está disponible por ahora.",
  "boot.error.hint": "Inténtalo de nuevo en unos instantes.",
  "boot.error.retry": "Reintentar",
  "boot.error.retrying": "Reconectando…",
  "boot.error.toast": "El servidor sigue sin estar disponible.",

  "launch.title": "Iniciando el juego",
  "launch.sub": "¡A jugar! El launcher se ocultará en un instante.",

  "update.forced.title.required": "Actualización requerida",
  "update.forced.title.installing": "Actualizando",
  "update.forced.title.installed": "Actualización instalada",
  "update.forced.lead.default": "Esta versión del launcher ya no es compatible. Actualízala para iniciar sesión.",
  "update.forced.lead.installing": "Instalando automáticamente la versión {version}. No cierres el launcher.",
  "update.forced.lead.available": "Hay una nueva versión ({version}). El launcher quedará bloqueado hasta instalarla.",
  "update.forced.lead.outdated": "Esta versión del launcher está obsoleta. Actualiza para continuar.",
  "update.forced.lead.restarting": "Reiniciando…",
  "update.forced.btn": "Actualizar ahora",
  "update.forced.btn.unavailable": "No disponible",
  "update.forced.hint.reinstall": "Reinstala el launcher desde el sitio oficial.",
  "update.bytes.downloaded": "{size} descargados",

  "modal.close": "Cerrar",
  "modal.discord.cta": "Ver en Discord",

  "settings.title": "Ajustes",
  "settings.tab.general": "General",
  "settings.tab.game": "Juego",
  "settings.tab.updates": "Actualizaciones",
  "settings.tab.network": "Red",
  "settings.tab.logs": "Registros",
  "settings.tab.about": "Acerca de",
  "settings.reset": "Restablecer",
  "settings.reset.title": "Restablece todos los ajustes",
  "settings.save": "Guardar",
  "settings.status.saving": "Guardando…",
  "settings.status.saved": "Guardado.",
  "settings.status.dirty": "Cambios sin guardar.",
  "settings.status.error": "Error: {error}",
  "settings.confirm.reset": "¿Restablecer todos los ajustes a los valores por defecto? Es inmediato.",
  "settings.confirm.close": "Tienes cambios sin guardar. ¿Cerrar de todos modos?",
  "settings.status.reset_done": "Ajustes restablecidos.",
  "settings.appearance": "Apariencia",
  "settings.language": "Idioma",
  "settings.language.hint": "Cambia el idioma del launcher y del juego.",
  "settings.language.fr": "Francés",
  "settings.language.en": "Inglés",
  "settings.language.es": "Español",
  "settings.startup": "Arranque",
  "settings.start_with_system": "Iniciar con el sistema",
  "settings.start_with_system.hint": "Lanza Lunvar automáticamente al iniciar sesión.",
  "settings.tray": "Minimizar a la bandeja",
  "settings.tray.hint": "Al cerrar, el launcher sigue activo en segundo plano. Haz clic en el icono de la bandeja para reabrirlo.",
  "settings.min_on_play": "Minimizar mientras juegas",
  "settings.min_on_play.hint": "Reduce el launcher cuando arranca la partida.",
  "settings.hwaccel": "Aceleración por hardware",
  "settings.hwaccel.hint": "Desactívalo si la interfaz muestra artefactos. Efecto en el próximo arranque.",
  "settings.notifications": "Notificaciones",
  "settings.vote_reminder": "Recordatorio de voto",
  "settings.vote_reminder.hint": "Una notificación en cuanto un voto vuelva a estar disponible.",
  "settings.game.access": "Acceso al servidor",
  "settings.game.auto_connect": "Al conectarse",
  "settings.game.auto_connect.hint": "Lo que hace el juego cuando el launcher te ha conectado.",
  "settings.game.auto_connect.selection": "Mostrar la selección de personaje",
  "settings.game.auto_connect.last": "Entrar con el último personaje",
  "settings.game.install": "Instalación",
  "settings.game.location": "Ubicación",
  "settings.game.location.default": "(por defecto)",
  "settings.game.location.here": " · juego instalado aquí",
  "settings.game.choose": "Elegir carpeta…",
  "settings.game.choose.title": "Elegir ubicación de instalación del juego",
  "settings.game.choose.warn": "El juego ya está instalado en la ubicación anterior. El traslado automático aún no está soportado — la nueva carpeta se usará para las próximas descargas, pero la anterior se quedará hasta que la desinstales manualmente.\n\n¿Usar:\n{folder}?",
  "settings.game.reset": "Restablecer",
  "settings.game.verify": "Verificar archivos del juego",
  "settings.game.verify.hint": "Recalcula cada archivo instalado contra el manifest y vuelve a descargar lo que ya no coincide.",
  "settings.game.verify.btn": "Verificar",
  "settings.game.uninstall": "Desinstalar el juego",
  "settings.game.uninstall.hint": "Borra todos los archivos del juego. Tu cuenta no se ve afectada.",
  "settings.game.uninstall.btn": "Desinstalar",
  "settings.game.uninstall.confirm": "¿Borrar toda la instalación del juego? Tendrás que volver a descargarlo todo.",
  "settings.game.uninstall.done": "Juego desinstalado.",
  "settings.updates.launcher": "Launcher",
  "settings.updates.auto_launcher.locked": "Actualizaciones del launcher",
  "settings.updates.auto_launcher.locked.hint": "Siempre activas. El launcher se actualiza automáticamente para mantener la compatibilidad con el servidor.",
  "settings.updates.auto_launcher.locked.value": "Automáticas",
  "settings.updates.auto_launcher.manual.value": "Manuales",
  "settings.updates.self_update.unavailable": "Este launcher no puede actualizarse solo: no se instaló en su propia carpeta de aplicación. Instala las nuevas versiones desde el sitio oficial.",
  "settings.updates.self_update.unavailable.release": "La versión {version} está disponible, pero este launcher no puede actualizarse solo: no se instaló en su propia carpeta de aplicación. Instálala desde el sitio oficial.",
  "settings.updates.check": "Buscar ahora",
  "settings.updates.check.hint": "Fuerza una petición inmediata al endpoint de actualizaciones.",
  "settings.updates.check.btn": "Buscar",
  "settings.updates.checking": "Buscando…",
  "settings.updates.checked": "Búsqueda terminada.",
  "settings.updates.game": "Juego",
  "settings.updates.auto_game": "Actualizar el juego automáticamente",
  "settings.updates.auto_game.hint": "Si está desactivado, el botón se queda en ACTUALIZAR — haz clic para lanzarlo.",
  "settings.network.download": "Descarga",
  "settings.network.bandwidth": "Límite de ancho de banda",
  "settings.network.bandwidth.hint": "Aplicado durante la descarga de chunks.",
  "settings.network.bandwidth.unlimited": "Ilimitado",
  "settings.network.proxy": "Proxy HTTP",
  "settings.network.proxy.mode": "Modo",
  "settings.network.proxy.mode.hint": "Auto usa el proxy del sistema. Manual para indicar un host.",
  "settings.network.proxy.mode.auto": "Auto (sistema)",
  "settings.network.proxy.mode.none": "Ninguno",
  "settings.network.proxy.mode.manual": "Manual",
  "settings.network.proxy.host": "Host",
  "settings.network.proxy.host.placeholder": "proxy.ejemplo.es",
  "settings.network.proxy.port": "Puerto",
  "settings.network.proxy.port.placeholder": "8080",
  "settings.network.proxy.user": "Usuario",
  "settings.network.proxy.user.placeholder": "(opcional)",
  "settings.network.proxy.user.hint": "La contraseña se pide aparte (próximamente, guardada en el llavero).",
  "settings.network.test": "Conexión",
  "settings.network.test.label": "Probar la conexión",
  "settings.network.test.hint": "Pinguea el sitio, el estado del servidor y el CDN de actualizaciones.",
  "settings.network.test.btn": "Probar",
  "settings.network.test.running": "Prueba en curso…",
  "settings.network.test.unavailable": "No disponible",
  "settings.network.target.site": "Sitio web",
  "settings.network.target.server": "Estado del servidor",
  "settings.network.target.cdn": "CDN de actualizaciones",
  "settings.logs.sources": "Fuentes",
  "settings.logs.level": "Nivel",
  "settings.logs.all": "Todas",
  "settings.logs.filter": "Filtrar (texto, ignora acentos)…",
  "settings.logs.follow": "Seguir el final",
  "settings.logs.copy": "Copiar",
  "settings.logs.folder": "Carpeta",
  "settings.logs.copy.done": "Líneas copiadas al portapapeles.",
  "settings.logs.share_safety": "Los registros pueden contener información técnica. Compártelos solo con el soporte de Lunvar.",
  "settings.logs.empty": "Ninguna entrada para los filtros actuales.",
  "settings.logs.clear": "Limpiar pantalla",
  "settings.logs.wipe": "Borrar los archivos",
  "settings.logs.wipe.confirm": "¿Borrar todos los archivos de registro? Los eventos en curso se conservan.",
  "settings.logs.wipe.done": "{n} archivo(s) borrado(s).",
  "settings.logs.count": "{visible} línea(s) · {total} cargada(s)",
  "settings.about.build": "Build",
  "settings.about.shell": "WebKitGTK",
  "settings.about.os": "Sistema",
  "settings.about.arch": "Arquitectura",
  "settings.about.security": "Seguridad de actualizaciones",
  "settings.about.fingerprint": "Huella de la clave pública",
  "settings.about.fingerprint.hint": "Permite verificar el origen de las actualizaciones.",
  "settings.about.copy": "Copiar",
  "settings.about.copy.done": "Huella copiada.",
  "settings.about.links": "Enlaces",
  "settings.about.website": "Sitio web",
  "settings.about.discord": "Discord",
  "settings.about.support": "Soporte",
  "settings.about.privacy": "Privacidad",
  "settings.about.unavailable": "Información no disponible",
};
export const TABLES = Object.freeze({ fr: Object.freeze(fr), en: Object.freeze(en), es: Object.freeze(es) });

const subscribers = new Set();
let current = initialLanguage();

/** "fr", "en" or "es" from a language code or tag such as "EN_us" or "es-MX"; null otherwise. */
export function normalizeLanguage(value) {
  if (typeof value !== 'string') return null;
  const primary = value.toLowerCase().split(/[-_]/, 1)[0];
  return Object.hasOwn(LOCALES, primary) ? primary : null;
}

function readStoredLanguage() {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

function storeLanguage(code) {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, code);
  } catch {
    // The switch still happens; the next start may paint its first frame in the former language.
  }
}

function initialLanguage() {
  return normalizeLanguage(readStoredLanguage())
    ?? normalizeLanguage(globalThis.navigator?.language)
    ?? DEFAULT_LANGUAGE;
}

function lookup(key) {
  for (const table of [TABLES[current], TABLES.fr, TABLES.en]) {
    if (table && Object.hasOwn(table, key)) return table[key];
  }
  return key;
}

function fill(text, vars, convert) {
  if (vars === undefined || vars === null) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    (Object.hasOwn(Object(vars), name) ? convert(vars[name]) : whole));
}

function escapeMarkup(value) {
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

/** The text of `key` in the current language with its placeholders filled from `vars`. */
export function t(key, vars) {
  return fill(lookup(key), vars, String);
}

export function getLanguage() {
  return current;
}

export function intlLocale() {
  return LOCALES[current] ?? LOCALES.fr;
}

/** Calls `fn(code)` after every language change; answers a function that unsubscribes. */
export function onChange(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

function elementVars(el) {
  const raw = el.getAttribute('data-i18n-vars');
  if (!raw) return undefined;
  try {
    const vars = JSON.parse(raw);
    return vars !== null && typeof vars === 'object' ? vars : undefined;
  } catch {
    return undefined;
  }
}

/** The elements under `root` (the root itself included) that match `selector`. */
function marked(root, selector) {
  const found = [...root.querySelectorAll(selector)];
  if (root.nodeType === 1 && root.matches(selector)) found.unshift(root);
  return found;
}

/** Rewrites the marked elements under `root` (the whole document by default). */
export function applyTranslations(root = globalThis.document) {
  if (!root) return;
  for (const el of marked(root, '[data-i18n]')) {
    const key = el.getAttribute('data-i18n');
    if (key) el.textContent = t(key, elementVars(el));
  }
  for (const el of marked(root, '[data-i18n-html]')) {
    const key = el.getAttribute('data-i18n-html');
    // The markup is the table's own; placeholder values are escaped, never taken as markup.
    if (key) el.innerHTML = fill(lookup(key), elementVars(el), escapeMarkup);
  }
  for (const el of marked(root, '*')) {
    for (const attr of Array.from(el.attributes)) {
      if (!attr.name.startsWith(ATTR_PREFIX) || attr.name.length === ATTR_PREFIX.length) continue;
      if (attr.value) el.setAttribute(attr.name.slice(ATTR_PREFIX.length), t(attr.value, elementVars(el)));
    }
  }
  if (root === globalThis.document) root.documentElement.lang = current;
}

/** Switches the language; a code that is not one of ours, or the current one, does nothing. */
export function setLanguage(value) {
  const code = normalizeLanguage(value);
  if (!code || code === current) return;
  current = code;
  storeLanguage(code);
  applyTranslations();
  for (const fn of [...subscribers]) {
    try {
      fn(code);
    } catch {
      // One failing subscriber does not stop the others.
    }
  }
}

function languageOf(settings) {
  return normalizeLanguage(settings?.general?.language);
}

function start() {
  const doc = globalThis.document;
  if (doc) {
    if (doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', () => applyTranslations(), { once: true });
    } else {
      applyTranslations();
    }
  }
  try {
    Promise.resolve(listen('launcher://settings-changed', (event) => {
      const code = languageOf(event?.payload);
      if (code) setLanguage(code);
    })).catch(() => {});
  } catch {
    // Without events the language follows the first answer only.
  }
  try {
    Promise.resolve(invoke('settings_get', {})).then((settings) => {
      const code = languageOf(settings);
      if (code && code !== current) setLanguage(code);
    }).catch(() => {});
  } catch {
    // The language stays.
  }
}

start();

if (globalThis.window) {
  globalThis.window.i18n = { t, getLanguage, intlLocale, onChange, applyTranslations, setLanguage };
}
