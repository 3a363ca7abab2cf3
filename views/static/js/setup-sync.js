/* Sync setup page: reopens the tab named by the "selectDomId" cookie,
 * refreshes the directory's group list (with the fingerprint of the list,
 * which the filter form sends back), asks before saving no group at all,
 * clears messages on tab changes. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var panes = ['v-pills-vorn', 'v-pills-ad', 'v-pills-mappings', 'v-pills-filters'];
  var areas = ['#vorn-messages', '#ad-messages', '#mappings-messages', '#filter-messages'];

  $(function () {
    var $page = $('#setup-sync-page');
    if (!$page.length) return;

    var wanted = vl.readCookie('selectDomId');
    // Used once: a later visit opens the first tab.
    if (wanted) document.cookie = 'selectDomId=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT';
    if (wanted && panes.indexOf(wanted) !== -1) {
      $('#v-pills-tabContent .tab-pane').removeClass('show active');
      $('#v-pills-tab .nav-link').removeClass('active').attr('aria-selected', 'false');
      $('#' + wanted).addClass('show active');
      $('#' + wanted + '-tab').addClass('active').attr('aria-selected', 'true');
    }

    $('#v-pills-tab').on('click', function () {
      areas.forEach(function (a) { $(a).empty(); });
    });

    // Saving no group makes the next sync delete every synced group and
    // user: the page says how many and saves only once that is confirmed.
    var $filters = $('#filters-form');
    var $confirm = $('#empty-selection-confirm');
    var $confirmed = $('#confirmEmptySelection');
    function hideConfirmation() {
      $confirm.addClass('d-none');
      $confirmed.val('');
    }
    function counted(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
    $filters.on('submit', function (e) {
      if ($('#groupOptions option:checked').length > 0 || $confirmed.val() === 'yes') return;
      e.preventDefault();
      var groups = Number($filters.attr('data-synced-groups')) || 0;
      var users = Number($filters.attr('data-synced-users')) || 0;
      $('#empty-selection-text').text('No group is selected. The next sync will delete the ' +
        counted(groups, 'group', 'groups') + ' and ' + counted(users, 'user', 'users') +
        ' synced to Vorn, and sync nothing.');
      $confirm.removeClass('d-none');
    });
    $('#confirm-empty-selection').on('click', function () {
      $confirmed.val('yes');
      $filters.trigger('submit');
    });
    $('#cancel-empty-selection').on('click', hideConfirmation);
    $('#groupOptions').on('change', hideConfirmation);

    var $refresh = $('#refresh-groups');
    var $area = $('#filter-messages');
    $refresh.on('click', function () {
      $refresh.prop('disabled', true);
      $area.empty().append(vl.badge('info', 'Refreshing group list...'));
      $.ajax({ url: $page.attr('data-refresh-route'), method: 'GET', dataType: 'text' })
        .done(function (answer, textStatus, xhr) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var body;
          try { body = JSON.parse(answer); } catch (e) { body = { status: 500, error: 'invalid answer' }; }
          if (!Array.isArray(body) && body && (Number(body.status) >= 400 || body.error !== undefined)) {
            $area.empty().append(vl.badge('danger', (body.status || '') + ': ' + (body.error || '')));
            $refresh.prop('disabled', false);
            return;
          }
          var options = Array.isArray(body) ? body : [];
          // Without it the save is refused as stale, and the page reloaded.
          $('#groupOptionsFingerprint').val(xhr.getResponseHeader('X-Options-Fingerprint') || '');
          hideConfirmation();
          var $select = $('#groupOptions').empty();
          options.forEach(function (o, i) {
            var $o = $('<option></option>').attr('value', String(i)).text(o && o.name !== undefined ? o.name : '');
            if (o && o.selected) $o.prop('selected', true);
            $select.append($o);
          });
          var $ok = vl.badge('success', 'Groups refreshed');
          $area.empty().append($ok);
          setTimeout(function () { $ok.fadeOut(500); }, 3500);
          $refresh.prop('disabled', false);
        })
        .fail(function (xhr) {
          var err = vl.errorOf(xhr) || $.trim(xhr.responseText || '');
          $area.empty().append(vl.badge('danger', xhr.status + ': ' + err));
          $refresh.prop('disabled', false);
        });
    });
  });
}(window, jQuery));
